#include "protocol/rtc/sctp/association.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <unordered_map>

#include "protocol/rtc/sctp/dcep.h"
#include "protocol/rtc/sctp/packet.h"

namespace talpontiq::rtc::sctp {

std::string describe(const Error& e) {
  std::string text;
  switch (e.code) {
    case ErrorCode::InitFailed: text = "the SCTP association could not be set up"; break;
    case ErrorCode::NotConnected: text = "the SCTP association is not connected"; break;
    case ErrorCode::UnknownChannel: text = "no such data channel"; break;
    case ErrorCode::ChannelClosing: text = "the data channel is closing"; break;
    case ErrorCode::MessageTooLarge: text = "the message exceeds the maximum message size"; break;
    case ErrorCode::NoStreamLeft: text = "no stream is left for another data channel"; break;
    case ErrorCode::LabelTooLong: text = "the data channel's label or protocol is too long"; break;
    case ErrorCode::SendFailed: text = "the SCTP stack refused the message"; break;
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << describe(e); }

namespace {

// The stack has no way to tell when its next timer is due, so it is woken at this interval.
constexpr int64_t kTickNanos = 10'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr uint16_t kStreams = 1024;
// What the remote accepts when it announced nothing.
constexpr size_t kDefaultRemoteMaxMessage = 65536;

struct Inbound {
  std::vector<uint8_t> bytes;
  uint16_t stream;
  uint32_t ppid;
  int flags;
};

}  // namespace

struct Association::Impl {
  Config config;
  uintptr_t id = 0;
  int64_t offset = 0;  // stack clock minus the owner's clock
  int64_t lastNow = 0;
  struct socket* sock = nullptr;

  enum class State { Idle, Connecting, Connected, Ended };
  State state = State::Idle;
  size_t remoteMaxMessage = kDefaultRemoteMaxMessage;

  struct Channel {
    std::string label;
    std::string protocol;
    bool open = false;           // acknowledged (or opened by the remote)
    bool localReset = false;     // our outgoing stream reset was asked for
    bool localResetDone = false;
    bool remoteReset = false;    // the remote reset its outgoing stream
  };
  std::map<ChannelId, Channel> channels;
  uint16_t nextStream = 0;

  std::deque<std::vector<uint8_t>> outgoing;  // filled by the stack's output callback
  std::deque<Inbound> inbound;                // filled by the stack's receive callback
  std::deque<Event> events;
  std::vector<ChannelId> pendingResets;       // resets the stack could not take yet
  std::deque<std::pair<ChannelId, std::vector<uint8_t>>> pendingControl;

  std::vector<uint8_t> partial;  // a message delivered in pieces
  bool partialTooLarge = false;

  void pump();
  void onMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> bytes);
  void onDcep(uint16_t stream, std::span<const uint8_t> bytes);
  void onNotification(std::span<const uint8_t> bytes);
  void onStreamReset(const sctp_stream_reset_event& ev, std::span<const uint8_t> bytes);
  void end(Event ev);
  bool sendRaw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes, int* err);
  void requestReset(ChannelId stream);
  void flushResets();
  bool remoteParity(uint16_t stream) const {
    return (stream % 2 == 0) == (config.role == Role::Server);
  }
};

namespace {

// One process-wide stack: every call into it happens under this registry's lock, and its
// callbacks (which run inside those calls) find their association here by id.
class Registry {
 public:
  static Registry& get() {
    static Registry r;
    return r;
  }

  std::mutex mu;

  // Under mu.
  bool start() {
    if (started_) return true;
    usrsctp_init_nothreads(0, &Registry::onOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_nrsack_enable(0);
    usrsctp_sysctl_set_sctp_pktdrop_enable(0);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(400);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    started_ = true;
    return true;
  }

  uintptr_t add(Association::Impl* impl, int64_t now) {
    const uintptr_t id = nextId_++;
    impl->id = id;
    impl->offset = clock_ - now;
    impl->lastNow = now;
    live_[id] = impl;
    usrsctp_register_address(reinterpret_cast<void*>(id));
    return id;
  }

  void remove(uintptr_t id) {
    live_.erase(id);
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
  }

  Association::Impl* find(uintptr_t id) {
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
  }

  // Moves the stack's one timer wheel forward to the latest instant any association has seen.
  void advance(Association::Impl& impl, int64_t now) {
    impl.lastNow = std::max(impl.lastNow, now);
    const int64_t mapped = impl.lastNow + impl.offset;
    if (mapped <= clock_) return;
    carried_ += mapped - clock_;
    clock_ = mapped;
    const int64_t millis = carried_ / kNanosPerMilli;
    if (millis <= 0) return;
    carried_ -= millis * kNanosPerMilli;
    usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(millis, UINT32_MAX)));
  }

 private:
  static int onOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    Association::Impl* impl = get().find(reinterpret_cast<uintptr_t>(addr));
    if (impl) {
      const auto* p = static_cast<const uint8_t*>(buffer);
      impl->outgoing.emplace_back(p, p + length);
    }
    return 0;
  }

  bool started_ = false;
  uintptr_t nextId_ = 1;
  int64_t clock_ = 0;
  int64_t carried_ = 0;
  std::unordered_map<uintptr_t, Association::Impl*> live_;
};

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t length,
              struct sctp_rcvinfo info, int flags, void* ulp) {
  if (data) {
    Association::Impl* impl = Registry::get().find(reinterpret_cast<uintptr_t>(ulp));
    if (impl) {
      const auto* p = static_cast<const uint8_t*>(data);
      impl->inbound.push_back(Inbound{std::vector<uint8_t>(p, p + length), info.rcv_sid,
                                      ntohl(info.rcv_ppid), flags});
    }
    std::free(data);
  }
  return 1;
}

sockaddr_conn connAddress(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

template <typename T>
bool setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

void Association::Impl::end(Event ev) {
  if (state == State::Ended) return;
  state = State::Ended;
  channels.clear();
  pendingResets.clear();
  pendingControl.clear();
  events.push_back(std::move(ev));
}

bool Association::Impl::sendRaw(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                                 int* err) {
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_ppid = htonl(ppid);
  info.snd_flags = SCTP_EOR;
  const ssize_t n = usrsctp_sendv(sock, bytes.data(), bytes.size(), nullptr, 0, &info,
                                  sizeof(info), SCTP_SENDV_SNDINFO, 0);
  if (n < 0) {
    *err = errno;
    return false;
  }
  return true;
}

void Association::Impl::requestReset(ChannelId stream) {
  if (std::find(pendingResets.begin(), pendingResets.end(), stream) == pendingResets.end())
    pendingResets.push_back(stream);
}

void Association::Impl::flushResets() {
  if (pendingResets.empty() || state != State::Connected) return;
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + pendingResets.size() * sizeof(uint16_t));
  auto* req = reinterpret_cast<sctp_reset_streams*>(buf.data());
  req->srs_assoc_id = SCTP_ALL_ASSOC;
  req->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  req->srs_number_streams = static_cast<uint16_t>(pendingResets.size());
  for (size_t i = 0; i < pendingResets.size(); ++i) req->srs_stream_list[i] = pendingResets[i];
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) == 0) {
    pendingResets.clear();
  }
  // Otherwise a reset is still in progress; these wait for the next turn.
}

void Association::Impl::pump() {
  // Work queued by callbacks is done here, outside them: the stack must not be re-entered
  // from its own callbacks.
  for (;;) {
    if (!pendingControl.empty() && state == State::Connected) {
      auto [stream, bytes] = std::move(pendingControl.front());
      pendingControl.pop_front();
      int err = 0;
      sendRaw(stream, kPpidDcep, bytes, &err);  // a lost ack is made up for by the first message
      continue;
    }
    if (inbound.empty()) break;
    Inbound in = std::move(inbound.front());
    inbound.pop_front();
    if (in.flags & MSG_NOTIFICATION) {
      onNotification(in.bytes);
      continue;
    }
    if (!partialTooLarge) {
      if (partial.size() + in.bytes.size() > config.maxMessageSize) {
        partialTooLarge = true;  // dropped whole, up to its end
        partial = {};
      } else {
        partial.insert(partial.end(), in.bytes.begin(), in.bytes.end());
      }
    }
    if (in.flags & MSG_EOR) {
      if (!partialTooLarge) onMessage(in.stream, in.ppid, std::move(partial));
      partial = {};
      partialTooLarge = false;
    }
  }
  flushResets();
}

void Association::Impl::onMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> bytes) {
  if (ppid == kPpidDcep) {
    onDcep(stream, bytes);
    return;
  }
  auto it = channels.find(stream);
  if (it == channels.end() || it->second.remoteReset) return;
  bool binary = true;
  switch (ppid) {
    case kPpidBinary: break;
    case kPpidString: binary = false; break;
    case kPpidBinaryEmpty: bytes.clear(); break;
    case kPpidStringEmpty: bytes.clear(); binary = false; break;
    default: return;
  }
  Channel& ch = it->second;
  if (!ch.open) {
    // Data before the ack: the remote got our open, and its ack was lost or is behind.
    ch.open = true;
    events.push_back(ChannelOpen{stream, ch.label, ch.protocol});
  }
  events.push_back(ChannelData{stream, std::move(bytes), binary});
}

void Association::Impl::onDcep(uint16_t stream, std::span<const uint8_t> bytes) {
  auto msg = decodeDcep(bytes);
  if (!msg) return;
  if (const auto* open = std::get_if<DcepOpen>(&*msg)) {
    // The remote opens channels on its own parity of stream ids only.
    if (!remoteParity(stream) || stream >= kStreams || channels.contains(stream)) return;
    Channel ch;
    ch.label = open->label;
    ch.protocol = open->protocol;
    ch.open = true;
    channels.emplace(stream, ch);
    pendingControl.emplace_back(stream, encodeDcep(DcepAck{}));
    events.push_back(ChannelOpen{stream, open->label, open->protocol});
    return;
  }
  auto it = channels.find(stream);
  if (it == channels.end() || it->second.open || it->second.remoteReset) return;
  it->second.open = true;
  events.push_back(ChannelOpen{stream, it->second.label, it->second.protocol});
}

void Association::Impl::onStreamReset(const sctp_stream_reset_event& ev,
                                      std::span<const uint8_t> bytes) {
  if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
    // The remote refused for now (a reset of its own in flight): ask again.
    const size_t count =
        (bytes.size() - offsetof(sctp_stream_reset_event, strreset_stream_list)) / sizeof(uint16_t);
    for (size_t i = 0; i < count; ++i) {
      uint16_t s;
      std::memcpy(&s, bytes.data() + offsetof(sctp_stream_reset_event, strreset_stream_list) +
                          i * sizeof(uint16_t), sizeof(s));
      if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        auto it = channels.find(s);
        if (it != channels.end() && !it->second.localResetDone) requestReset(s);
      }
    }
    return;
  }
  const size_t count =
      (bytes.size() - offsetof(sctp_stream_reset_event, strreset_stream_list)) / sizeof(uint16_t);
  for (size_t i = 0; i < count; ++i) {
    uint16_t s;
    std::memcpy(&s, bytes.data() + offsetof(sctp_stream_reset_event, strreset_stream_list) +
                        i * sizeof(uint16_t), sizeof(s));
    auto it = channels.find(s);
    if (it == channels.end()) continue;
    Channel& ch = it->second;
    if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
      if (!ch.remoteReset) {
        ch.remoteReset = true;
        if (!ch.localReset) {
          // The remote closed the channel: close our direction too.
          ch.localReset = true;
          requestReset(s);
        }
        events.push_back(ChannelClosed{s});
      }
    }
    if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) ch.localResetDone = true;
    if (ch.remoteReset && ch.localResetDone) channels.erase(it);
  }
}

void Association::Impl::onNotification(std::span<const uint8_t> bytes) {
  sctp_notification::sctp_tlv header{};
  if (bytes.size() < sizeof(header)) return;
  std::memcpy(&header, bytes.data(), sizeof(header));
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change ac{};
      if (bytes.size() < sizeof(ac)) return;
      std::memcpy(&ac, bytes.data(), sizeof(ac));
      switch (ac.sac_state) {
        case SCTP_COMM_UP:
          if (state == State::Connecting) {
            state = State::Connected;
            events.push_back(Connected{});
          }
          break;
        case SCTP_COMM_LOST: end(AssociationFailed{"the association was lost"}); break;
        case SCTP_CANT_STR_ASSOC:
          end(AssociationFailed{"the association could not be established"});
          break;
        case SCTP_RESTART: end(AssociationFailed{"the remote restarted the association"}); break;
        case SCTP_SHUTDOWN_COMP: end(AssociationClosed{}); break;
        default: break;
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event ev{};
      if (bytes.size() < sizeof(ev)) return;
      std::memcpy(&ev, bytes.data(), sizeof(ev));
      onStreamReset(ev, bytes.first(std::min<size_t>(bytes.size(), ev.strreset_length)));
      break;
    }
    default: break;
  }
}

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Association>, Error> Association::create(const Config& config,
                                                                       int64_t now) {
  if (config.maxMessageSize == 0 || config.sendBufferSize == 0 || config.mtu < 576)
    return std::unexpected(Error{ErrorCode::InitFailed, "invalid configuration"});
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->nextStream = config.role == Role::Client ? 0 : 1;

  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.start();
  const uintptr_t id = reg.add(impl.get(), now);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &onReceive, nullptr, 0,
                                    reinterpret_cast<void*>(id));
  if (!s) {
    reg.remove(id);
    return std::unexpected(Error{ErrorCode::InitFailed, fmt::format("socket: errno {}", errno)});
  }
  impl->sock = s;
  const int bufferSize = static_cast<int>(std::min<size_t>(config.sendBufferSize, INT32_MAX));
  const int receiveSize =
      static_cast<int>(std::min<size_t>(std::max<size_t>(config.maxMessageSize * 2, 1 << 20),
                                        INT32_MAX));
  linger lingerOff{1, 0};  // closing an association that is still up aborts it
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{kStreams, kStreams, 0, 0};
  bool ok = usrsctp_set_non_blocking(s, 1) == 0 &&
            setOption(s, SOL_SOCKET, SO_LINGER, lingerOff) &&
            setOption(s, SOL_SOCKET, SO_SNDBUF, bufferSize) &&
            setOption(s, SOL_SOCKET, SO_RCVBUF, receiveSize) &&
            setOption(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOption(s, IPPROTO_SCTP, SCTP_NODELAY, 1) &&
            setOption(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && setOption(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sockaddr_conn local = connAddress(id, config.localPort);
  ok = ok && usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  if (!ok) {
    const int err = errno;
    reg.remove(id);
    usrsctp_close(s);
    return std::unexpected(Error{ErrorCode::InitFailed, fmt::format("options: errno {}", err)});
  }
  return std::unique_ptr<Association>(new Association(std::move(impl)));
}

Association::~Association() {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  // Unregistered first, so that whatever the stack still says about it goes nowhere.
  reg.remove(impl_->id);
  usrsctp_close(impl_->sock);
}

std::expected<void, Error> Association::connect(int64_t now) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  if (impl_->state != Impl::State::Idle)
    return std::unexpected(Error{ErrorCode::NotConnected, "connect called twice"});
  sockaddr_conn remote = connAddress(impl_->id, impl_->config.remotePort);
  if (usrsctp_connect(impl_->sock, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    return std::unexpected(Error{ErrorCode::InitFailed, fmt::format("connect: errno {}", errno)});
  }
  // DTLS carries the packets: no path MTU discovery, a fixed size that fits one datagram.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = impl_->config.mtu;
  setOption(impl_->sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  impl_->state = Impl::State::Connecting;
  impl_->pump();
  return {};
}

void Association::handleInput(int64_t now, std::span<const uint8_t> packet) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  if (impl_->state == Impl::State::Idle || !wellFormedPacket(packet)) return;
  usrsctp_conninput(reinterpret_cast<void*>(impl_->id), packet.data(), packet.size(), 0);
  impl_->pump();
}

void Association::handleTimeout(int64_t now) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  impl_->pump();
}

Output Association::pollOutput() {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  impl_->pump();
  if (!impl_->outgoing.empty()) {
    Transmit t{std::move(impl_->outgoing.front())};
    impl_->outgoing.pop_front();
    return t;
  }
  if (!impl_->events.empty()) {
    Event e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
  }
  if (impl_->state == Impl::State::Idle || impl_->state == Impl::State::Ended)
    return Timeout{Timeout::kNever};
  return Timeout{impl_->lastNow + kTickNanos};
}

std::expected<ChannelId, Error> Association::openChannel(int64_t now, std::string_view label,
                                                         std::string_view protocol) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  Impl& a = *impl_;
  if (a.state != Impl::State::Connected && a.state != Impl::State::Connecting)
    return std::unexpected(Error{ErrorCode::NotConnected, {}});
  if (label.size() > kMaxLabelBytes || protocol.size() > kMaxLabelBytes)
    return std::unexpected(Error{ErrorCode::LabelTooLong, {}});
  uint16_t stream = a.nextStream;
  while (stream < kStreams && a.channels.contains(stream)) stream = static_cast<uint16_t>(stream + 2);
  if (stream >= kStreams) return std::unexpected(Error{ErrorCode::NoStreamLeft, {}});
  DcepOpen open;
  open.label = std::string(label);
  open.protocol = std::string(protocol);
  int err = 0;
  if (!a.sendRaw(stream, kPpidDcep, encodeDcep(open), &err))
    return std::unexpected(Error{ErrorCode::SendFailed, fmt::format("errno {}", err)});
  a.channels.emplace(stream, Impl::Channel{open.label, open.protocol});
  a.nextStream = static_cast<uint16_t>(stream + 2);
  a.pump();
  return stream;
}

std::expected<bool, Error> Association::send(int64_t now, ChannelId id,
                                             std::span<const uint8_t> bytes) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  Impl& a = *impl_;
  if (a.state != Impl::State::Connected && a.state != Impl::State::Connecting)
    return std::unexpected(Error{ErrorCode::NotConnected, {}});
  auto it = a.channels.find(id);
  if (it == a.channels.end()) return std::unexpected(Error{ErrorCode::UnknownChannel, {}});
  if (it->second.localReset) return std::unexpected(Error{ErrorCode::ChannelClosing, {}});
  const size_t limit = std::min(a.remoteMaxMessage == 0 ? SIZE_MAX : a.remoteMaxMessage,
                                a.config.sendBufferSize);
  if (bytes.size() > limit)
    return std::unexpected(Error{ErrorCode::MessageTooLarge,
                                 fmt::format("{} bytes, at most {}", bytes.size(), limit)});
  static constexpr uint8_t kEmpty[1] = {0};
  int err = 0;
  const bool sent = bytes.empty() ? a.sendRaw(id, kPpidBinaryEmpty, kEmpty, &err)
                                  : a.sendRaw(id, kPpidBinary, bytes, &err);
  if (!sent) {
    if (err == EWOULDBLOCK || err == EAGAIN || err == ENOBUFS) {
      a.pump();
      return false;
    }
    return std::unexpected(Error{ErrorCode::SendFailed, fmt::format("errno {}", err)});
  }
  a.pump();
  return true;
}

std::expected<void, Error> Association::closeChannel(int64_t now, ChannelId id) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  Impl& a = *impl_;
  auto it = a.channels.find(id);
  if (it == a.channels.end()) return std::unexpected(Error{ErrorCode::UnknownChannel, {}});
  if (!it->second.localReset) {
    it->second.localReset = true;
    a.requestReset(id);
  }
  a.pump();
  return {};
}

void Association::close(int64_t now) {
  Registry& reg = Registry::get();
  std::lock_guard lock(reg.mu);
  reg.advance(*impl_, now);
  Impl& a = *impl_;
  if (a.state == Impl::State::Idle) {
    a.state = Impl::State::Ended;
    return;
  }
  if (a.state == Impl::State::Ended) return;
  usrsctp_shutdown(a.sock, SHUT_WR);
  a.pump();
}

void Association::setRemoteMaxMessageSize(size_t bytes) {
  std::lock_guard lock(Registry::get().mu);
  impl_->remoteMaxMessage = bytes;
}

size_t Association::maxSendableMessage() const {
  std::lock_guard lock(Registry::get().mu);
  const size_t remote = impl_->remoteMaxMessage == 0 ? SIZE_MAX : impl_->remoteMaxMessage;
  return std::min(remote, impl_->config.sendBufferSize);
}

bool Association::hasChannel(ChannelId id) const {
  std::lock_guard lock(Registry::get().mu);
  auto it = impl_->channels.find(id);
  return it != impl_->channels.end() && !it->second.localReset && !it->second.remoteReset;
}

bool Association::alive() const {
  std::lock_guard lock(Registry::get().mu);
  return impl_->state == Impl::State::Connecting || impl_->state == Impl::State::Connected;
}

}  // namespace talpontiq::rtc::sctp
