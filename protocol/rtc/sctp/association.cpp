#include "protocol/rtc/sctp/association.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <random>

#include "protocol/rtc/sctp/dcep.h"
#include "protocol/rtc/sctp/packet.h"

namespace talpontiq::rtc::sctp {

std::string describe(const Error& e) {
  std::string text;
  switch (e.code) {
    case ErrorCode::InitFailed:
      text = "the SCTP association could not be set up";
      break;
    case ErrorCode::NotConnected:
      text = "the SCTP association is not connected";
      break;
    case ErrorCode::UnknownChannel:
      text = "no such data channel";
      break;
    case ErrorCode::ChannelClosing:
      text = "the data channel is closing";
      break;
    case ErrorCode::MessageTooLarge:
      text = "the message exceeds the maximum message size";
      break;
    case ErrorCode::NoStreamLeft:
      text = "no stream is left for another data channel";
      break;
    case ErrorCode::LabelTooLong:
      text = "the data channel's label or protocol is too long";
      break;
    case ErrorCode::SendFailed:
      text = "the SCTP association refused the message";
      break;
  }
  if (!e.detail.empty()) text += ": " + e.detail;
  return text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << describe(e);
}

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kNever = Timeout::kNever;

constexpr uint16_t kStreams = 1024;
constexpr size_t kDefaultRemoteMaxMessage = 65536;  // the remote announced nothing
constexpr int64_t kRtoInitial = 1000 * kMs;
constexpr int64_t kRtoMin = 200 * kMs;
constexpr int64_t kRtoMax = 10'000 * kMs;
constexpr int kMaxRetransmissions = 10;
constexpr int kMaxInitRetransmissions = 8;
constexpr int64_t kSackDelay = 20 * kMs;
constexpr int64_t kHeartbeatInterval = 30'000 * kMs;
constexpr size_t kMaxChunksAhead = 8192;  // out-of-order chunks held at most
constexpr size_t kMaxGapBlocks = 64;
constexpr size_t kMaxDuplicates = 16;

// Chunk types.
constexpr uint8_t kData = 0;
constexpr uint8_t kInit = 1;
constexpr uint8_t kInitAck = 2;
constexpr uint8_t kSack = 3;
constexpr uint8_t kHeartbeat = 4;
constexpr uint8_t kHeartbeatAck = 5;
constexpr uint8_t kAbort = 6;
constexpr uint8_t kShutdown = 7;
constexpr uint8_t kShutdownAck = 8;
constexpr uint8_t kCookieEcho = 10;
constexpr uint8_t kCookieAck = 11;
constexpr uint8_t kShutdownComplete = 14;
constexpr uint8_t kReconfig = 130;

// Parameter types.
constexpr uint16_t kParamHeartbeatInfo = 1;
constexpr uint16_t kParamStateCookie = 7;
constexpr uint16_t kParamOutgoingReset = 13;
constexpr uint16_t kParamReconfigResponse = 16;
constexpr uint16_t kParamSupportedExtensions = 0x8008;

// Re-configuration results.
constexpr uint32_t kResultNothingToDo = 0;
constexpr uint32_t kResultPerformed = 1;
constexpr uint32_t kResultBadSequence = 5;
constexpr uint32_t kResultInProgress = 6;

constexpr uint8_t kFlagEnd = 0x01;
constexpr uint8_t kFlagBegin = 0x02;
constexpr uint8_t kFlagT = 0x01;  // ABORT / SHUTDOWN COMPLETE carry the remote's own tag

constexpr size_t kCommonHeader = 12;
constexpr size_t kDataHeader = 16;
constexpr uint32_t kCookieMagic = 0x54504331;
constexpr size_t kCookieSize = 32;

bool tsnLess(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}
bool tsnLessEq(uint32_t a, uint32_t b) {
  return a == b || tsnLess(a, b);
}
size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// A chunk: type, flags, 16-bit length over header and value; the value follows.
std::vector<uint8_t> chunk(uint8_t type, uint8_t flags, std::span<const uint8_t> value) {
  std::vector<uint8_t> c;
  c.reserve(4 + value.size());
  c.push_back(type);
  c.push_back(flags);
  put16(c, static_cast<uint16_t>(4 + value.size()));
  c.insert(c.end(), value.begin(), value.end());
  return c;
}

struct OutChunk {
  uint32_t tsn;
  uint16_t stream;
  uint16_t ssn;
  uint32_t ppid;
  uint8_t flags;
  std::vector<uint8_t> payload;
  int64_t sentAt = -1;  // first transmission only: retransmitted chunks give no RTT sample
  int transmissions = 0;
  int missingReports = 0;
  bool gapAcked = false;
  bool retransmit = false;
};

struct Fragment {
  uint16_t stream;
  uint32_t ppid;
  uint8_t flags;
  std::vector<uint8_t> payload;
};

// What the remote told us in its INIT or INIT ACK (and what our cookie carries back).
struct PeerInit {
  uint32_t tag = 0;
  uint32_t arwnd = 0;
  uint16_t outStreams = 0;
  uint16_t inStreams = 0;
  uint32_t initialTsn = 0;
};

std::optional<PeerInit> parseInitFixed(std::span<const uint8_t> value) {
  if (value.size() < 16) return std::nullopt;
  PeerInit p{get32(value, 0), get32(value, 4), get16(value, 8), get16(value, 10), get32(value, 12)};
  if (p.tag == 0 || p.outStreams == 0 || p.inStreams == 0) return std::nullopt;
  return p;
}

// Walks the parameters after a chunk's fixed part; calls f(type, value) for each well-formed one.
template <typename F>
bool forEachParam(std::span<const uint8_t> params, F&& f) {
  size_t at = 0;
  while (at + 4 <= params.size()) {
    const uint16_t type = get16(params, at);
    const size_t length = get16(params, at + 2);
    if (length < 4 || length > params.size() - at) return false;
    f(type, params.subspan(at + 4, length - 4));
    at += pad4(length);
  }
  return true;
}

}  // namespace

struct Association::Impl {
  enum class State {
    Closed,  // not connected yet; answers a remote that starts first
    CookieWait,
    CookieEchoed,
    Established,
    ShutdownPending,
    ShutdownSent,
    ShutdownReceived,
    ShutdownAckSent,
    Ended,
  };

  struct Channel {
    std::string label;
    std::string protocol;
    bool open = false;        // acknowledged (or opened by the remote)
    bool localReset = false;  // our outgoing stream is being reset
    bool localResetDone = false;
    bool remoteReset = false;  // the remote reset its outgoing stream
  };

  struct Control {
    std::vector<uint8_t> bytes;
    uint32_t tag;
    bool alone;  // INIT, INIT ACK and SHUTDOWN COMPLETE travel in a packet of their own
  };

  Config config;
  State state = State::Closed;
  int64_t now = 0;

  uint32_t localTag = 0;
  uint32_t peerTag = 0;
  std::array<uint8_t, 8> cookieSecret{};
  std::vector<uint8_t> cookie;  // the remote's, echoed until acknowledged
  PeerInit peerInit;            // from the remote's INIT ACK
  uint16_t outStreams = kStreams;
  size_t remoteMaxMessage = kDefaultRemoteMaxMessage;
  std::map<ChannelId, Channel> channels;

  // Sending.
  uint32_t initialTsn = 0;
  uint32_t nextTsn = 0;
  uint32_t lastCumAck = 0;
  std::deque<OutChunk> sendQueue;  // unacknowledged chunks, in TSN order
  size_t sentCount = 0;            // the leading chunks of sendQueue sent at least once
  bool retransmitPending = false;
  size_t queuedBytes = 0;
  size_t flightSize = 0;
  std::map<uint16_t, uint16_t> nextSsn;
  size_t cwnd = 0;
  size_t ssthresh = 0;
  size_t partialBytesAcked = 0;
  size_t peerRwnd = 0;
  // The window the remote's last SACK announced, and whether a SACK came since T3 last expired:
  // a remote that keeps acknowledging while its window stays closed is busy, not gone.
  size_t advertisedRwnd = 0;
  bool sackSinceT3 = false;
  bool fastRecovery = false;
  uint32_t recoveryPoint = 0;
  bool fastRetransmitNow = false;

  // Timing.
  int64_t rto = kRtoInitial;
  int64_t srtt = 0;
  int64_t rttvar = 0;
  bool haveRtt = false;
  int errorCount = 0;
  int64_t t1 = kNever;  // INIT / COOKIE ECHO
  int initRetransmissions = 0;
  int64_t t2 = kNever;  // SHUTDOWN / SHUTDOWN ACK
  int64_t t3 = kNever;  // data
  int64_t heartbeatDue = kNever;
  int64_t heartbeatDeadline = kNever;

  // Receiving.
  uint32_t cumTsnIn = 0;
  std::map<uint32_t, Fragment, bool (*)(uint32_t, uint32_t)> ahead{&tsnLess};
  size_t aheadBytes = 0;
  std::vector<uint32_t> duplicates;
  bool assembling = false;
  bool assemblyTooLarge = false;
  uint16_t assemblyStream = 0;
  uint32_t assemblyPpid = 0;
  std::vector<uint8_t> assembly;
  int64_t sackAt = kNever;
  bool sackNow = false;
  int unackedPackets = 0;

  // Stream reset, both directions.
  uint32_t nextReconfigSeq = 0;
  std::vector<uint16_t> resetsWanted;
  std::optional<std::pair<uint32_t, std::vector<uint8_t>>> resetInFlight;  // seq, parameter
  int64_t reconfigTimer = kNever;
  bool resetAnswered = false;  // the remote answered "in progress": asking again is no error
  uint32_t peerNextReconfigSeq = 0;
  uint32_t lastReconfigResult = kResultPerformed;
  struct DeferredReset {
    uint32_t seq;
    uint32_t lastTsn;
    std::vector<uint16_t> streams;
  };
  std::optional<DeferredReset> deferredReset;

  std::vector<Control> control;
  std::deque<std::vector<uint8_t>> outgoing;
  std::deque<Event> events;

  size_t receiveWindow() const { return std::max<size_t>(1 << 20, config.maxMessageSize + 65536); }
  size_t mtu() const { return config.mtu; }
  // Chunks are padded to four bytes, so a full one must leave room for it.
  size_t maxFragment() const { return (mtu() - kCommonHeader - kDataHeader) & ~size_t{3}; }
  bool established() const {
    return state == State::Established || state == State::ShutdownPending || state == State::ShutdownReceived ||
           state == State::ShutdownSent;
  }
  bool remoteParity(uint16_t stream) const { return (stream % 2 == 0) == (config.role == Role::Server); }

  uint32_t random() { return config.random(); }

  // Packets in and out.
  void receive(std::span<const uint8_t> packet);
  void flush();
  void queueControl(std::vector<uint8_t> bytes, bool alone = false, std::optional<uint32_t> tag = {}) {
    control.push_back(Control{std::move(bytes), tag.value_or(peerTag), alone});
  }

  // Handshake.
  void sendInit();
  std::vector<uint8_t> initValue(bool withCookie, const PeerInit* peer);
  void onInit(std::span<const uint8_t> value);
  void onInitAck(std::span<const uint8_t> value);
  void onCookieEcho(std::span<const uint8_t> value);
  void onCookieAck();
  void establish(const PeerInit& peer);

  // Data.
  void onData(uint8_t flags, std::span<const uint8_t> value);
  void deliver(Fragment f);
  void onMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> bytes);
  void onDcep(uint16_t stream, std::span<const uint8_t> bytes);
  std::vector<uint8_t> sack();
  void onSack(std::span<const uint8_t> value);
  void ackUpTo(uint32_t cumAck);
  void measure(int64_t rtt);
  void recomputeFlight();
  void rearmT3();
  void enqueue(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes);
  bool sendable() const;

  // Heartbeat, shutdown, reset, timers.
  void onHeartbeat(std::span<const uint8_t> value);
  void onHeartbeatAck(std::span<const uint8_t> value);
  void onShutdown(std::span<const uint8_t> value);
  void onShutdownAck();
  void maybeShutdown();
  void onReconfig(std::span<const uint8_t> value);
  void onResetRequest(uint32_t seq, uint32_t lastTsn, std::vector<uint16_t> streams);
  void performReset(const std::vector<uint16_t>& streams);
  void respondReconfig(uint32_t seq, uint32_t result);
  void startReset();
  void timeouts();
  int64_t nextTimeout() const;
  void end(Event ev);
  void fail(std::string reason) { end(AssociationFailed{std::move(reason)}); }
  bool countError();
};

void Association::Impl::end(Event ev) {
  if (state == State::Ended) return;
  state = State::Ended;
  channels.clear();
  sendQueue.clear();
  queuedBytes = flightSize = 0;
  ahead.clear();
  aheadBytes = 0;
  assembly = {};
  control.clear();
  t1 = t2 = t3 = heartbeatDue = heartbeatDeadline = reconfigTimer = sackAt = kNever;
  events.push_back(std::move(ev));
}

bool Association::Impl::countError() {
  if (++errorCount > kMaxRetransmissions) {
    fail("the remote stopped answering");
    return false;
  }
  return true;
}

// ---- Handshake ----

std::vector<uint8_t> Association::Impl::initValue(bool withCookie, const PeerInit* peer) {
  std::vector<uint8_t> v;
  put32(v, localTag);
  put32(v, static_cast<uint32_t>(receiveWindow()));
  put16(v, kStreams);
  put16(v, kStreams);
  put32(v, initialTsn);
  if (withCookie && peer) {
    // The cookie holds what establishing needs, so nothing is kept for an INIT until its echo;
    // the secret shows that the cookie came from us.
    std::vector<uint8_t> c;
    put32(c, kCookieMagic);
    put32(c, localTag);
    put32(c, peer->tag);
    put32(c, peer->arwnd);
    put16(c, peer->outStreams);
    put16(c, peer->inStreams);
    put32(c, peer->initialTsn);
    c.insert(c.end(), cookieSecret.begin(), cookieSecret.end());
    put16(v, kParamStateCookie);
    put16(v, static_cast<uint16_t>(4 + c.size()));
    v.insert(v.end(), c.begin(), c.end());
  }
  // We speak stream reset (RE-CONFIG) and nothing else beyond the base protocol.
  put16(v, kParamSupportedExtensions);
  put16(v, 5);
  v.push_back(kReconfig);
  v.resize(pad4(v.size()), 0);
  return v;
}

void Association::Impl::sendInit() {
  queueControl(chunk(kInit, 0, initValue(false, nullptr)), true, 0u);
  t1 = now + rto;
}

void Association::Impl::onInit(std::span<const uint8_t> value) {
  auto peer = parseInitFixed(value);
  if (!peer || state == State::Ended) return;
  if (state == State::ShutdownAckSent) return;
  // Answered without keeping state, also while our own INIT is out (both sides start at once).
  queueControl(chunk(kInitAck, 0, initValue(true, &*peer)), true, peer->tag);
}

void Association::Impl::onInitAck(std::span<const uint8_t> value) {
  if (state != State::CookieWait) return;
  auto peer = parseInitFixed(value);
  if (!peer) return;
  std::optional<std::vector<uint8_t>> found;
  forEachParam(value.subspan(16), [&](uint16_t type, std::span<const uint8_t> v) {
    if (type == kParamStateCookie && !found && v.size() <= 512) found.emplace(v.begin(), v.end());
  });
  if (!found) return;
  cookie = std::move(*found);
  peerTag = peer->tag;
  peerInit = *peer;
  state = State::CookieEchoed;
  queueControl(chunk(kCookieEcho, 0, cookie));
  initRetransmissions = 0;
  t1 = now + rto;
}

void Association::Impl::onCookieEcho(std::span<const uint8_t> value) {
  if (value.size() != kCookieSize || get32(value, 0) != kCookieMagic || get32(value, 4) != localTag ||
      !std::equal(cookieSecret.begin(), cookieSecret.end(), value.begin() + 24)) {
    return;
  }
  PeerInit peer{get32(value, 8), get32(value, 12), get16(value, 16), get16(value, 18), get32(value, 20)};
  if (state == State::Ended) return;
  if (established() || state == State::ShutdownAckSent) {
    if (peer.tag != peerTag) {
      fail("the remote restarted the association");
      return;
    }
    queueControl(chunk(kCookieAck, 0, {}), false, peerTag);  // our earlier ack was lost
    return;
  }
  peerTag = peer.tag;
  establish(peer);
  queueControl(chunk(kCookieAck, 0, {}), false, peerTag);
}

void Association::Impl::onCookieAck() {
  if (state != State::CookieEchoed) return;
  establish(peerInit);
}

void Association::Impl::establish(const PeerInit& peer) {
  t1 = kNever;
  errorCount = 0;
  outStreams = std::min<uint16_t>(kStreams, peer.inStreams);
  cumTsnIn = peer.initialTsn - 1;
  peerRwnd = advertisedRwnd = peer.arwnd;
  ssthresh = peer.arwnd;
  peerNextReconfigSeq = peer.initialTsn;
  cwnd = std::min<size_t>(4 * mtu(), std::max<size_t>(2 * mtu(), 4380));
  heartbeatDue = now + kHeartbeatInterval;
  state = State::Established;
  events.push_back(Connected{});
}

// ---- Receiving data ----

void Association::Impl::onData(uint8_t flags, std::span<const uint8_t> value) {
  if (value.size() < 12) return;  // a DATA chunk with no payload is a protocol error; dropped
  const uint32_t tsn = get32(value, 0);
  Fragment f{get16(value, 4), get32(value, 8), flags, std::vector<uint8_t>(value.begin() + 12, value.end())};
  if (f.payload.empty()) return;
  ++unackedPackets;
  if (tsnLessEq(tsn, cumTsnIn) || ahead.contains(tsn)) {
    if (duplicates.size() < kMaxDuplicates) duplicates.push_back(tsn);
    sackNow = true;
    return;
  }
  if (tsn == cumTsnIn + 1) {
    // In order: always taken, it is consumed at once.
    cumTsnIn = tsn;
    deliver(std::move(f));
    while (!ahead.empty() && ahead.begin()->first == cumTsnIn + 1) {
      auto node = ahead.extract(ahead.begin());
      aheadBytes -= node.mapped().payload.size();
      cumTsnIn = node.key();
      deliver(std::move(node.mapped()));
    }
    if (!ahead.empty()) sackNow = true;
  } else {
    // Out of order: held within the window we announced, else dropped (and not acknowledged).
    if (aheadBytes + f.payload.size() > receiveWindow() || ahead.size() >= kMaxChunksAhead ||
        tsn - cumTsnIn > 4 * kMaxChunksAhead) {
      return;
    }
    aheadBytes += f.payload.size();
    ahead.emplace(tsn, std::move(f));
    sackNow = true;
  }
  if (unackedPackets >= 2) sackNow = true;
  if (sackAt == kNever) sackAt = now + kSackDelay;
  if (deferredReset && tsnLessEq(deferredReset->lastTsn, cumTsnIn)) {
    auto d = std::move(*deferredReset);
    deferredReset.reset();
    performReset(d.streams);
    respondReconfig(d.seq, kResultPerformed);
  }
}

void Association::Impl::deliver(Fragment f) {
  // Fragments of one message carry consecutive TSNs, so messages complete in TSN order.
  if (f.flags & kFlagBegin) {
    assembling = true;
    assemblyTooLarge = false;
    assemblyStream = f.stream;
    assemblyPpid = f.ppid;
    assembly.clear();
  } else if (!assembling || f.stream != assemblyStream) {
    return;  // a middle or end without its beginning
  }
  if (!assemblyTooLarge) {
    if (assembly.size() + f.payload.size() > config.maxMessageSize) {
      assemblyTooLarge = true;  // dropped whole, up to its end
      assembly = {};
    } else {
      assembly.insert(assembly.end(), f.payload.begin(), f.payload.end());
    }
  }
  if (f.flags & kFlagEnd) {
    assembling = false;
    if (!assemblyTooLarge) onMessage(assemblyStream, assemblyPpid, std::move(assembly));
    assembly = {};
  }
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
    case kPpidBinary:
      break;
    case kPpidString:
      binary = false;
      break;
    case kPpidBinaryEmpty:
      bytes.clear();
      break;
    case kPpidStringEmpty:
      bytes.clear();
      binary = false;
      break;
    default:
      return;
  }
  Channel& ch = it->second;
  if (!ch.open) {
    // Data before the ack: the remote has our open request, its ack is lost or behind.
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
    if (!remoteParity(stream) || stream >= outStreams || channels.contains(stream)) return;
    channels.emplace(stream, Channel{open->label, open->protocol, true});
    enqueue(stream, kPpidDcep, encodeDcep(DcepAck{}));
    events.push_back(ChannelOpen{stream, open->label, open->protocol});
    return;
  }
  auto it = channels.find(stream);
  if (it == channels.end() || it->second.open || it->second.remoteReset) return;
  it->second.open = true;
  events.push_back(ChannelOpen{stream, it->second.label, it->second.protocol});
}

std::vector<uint8_t> Association::Impl::sack() {
  std::vector<uint8_t> v;
  put32(v, cumTsnIn);
  const size_t held = aheadBytes + assembly.size();
  put32(v, static_cast<uint32_t>(held >= receiveWindow() ? 0 : receiveWindow() - held));
  std::vector<std::pair<uint16_t, uint16_t>> gaps;
  for (const auto& [tsn, f] : ahead) {
    const uint32_t off = tsn - cumTsnIn;
    if (!gaps.empty() && gaps.back().second + 1u == off) {
      gaps.back().second = static_cast<uint16_t>(off);
    } else {
      if (gaps.size() == kMaxGapBlocks || off > 0xFFFF) break;
      gaps.emplace_back(static_cast<uint16_t>(off), static_cast<uint16_t>(off));
    }
  }
  put16(v, static_cast<uint16_t>(gaps.size()));
  put16(v, static_cast<uint16_t>(duplicates.size()));
  for (auto [s, e] : gaps) {
    put16(v, s);
    put16(v, e);
  }
  for (uint32_t d : duplicates) put32(v, d);
  duplicates.clear();
  unackedPackets = 0;
  sackNow = false;
  sackAt = kNever;
  return chunk(kSack, 0, v);
}

// ---- Sending data ----

void Association::Impl::enqueue(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes) {
  const uint16_t ssn = nextSsn[stream]++;
  const size_t step = maxFragment();
  size_t at = 0;
  do {
    const size_t n = std::min(step, bytes.size() - at);
    OutChunk c{nextTsn++, stream, ssn, ppid, 0, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n)};
    if (at == 0) c.flags |= kFlagBegin;
    at += n;
    if (at == bytes.size()) c.flags |= kFlagEnd;
    queuedBytes += n;
    sendQueue.push_back(std::move(c));
  } while (at < bytes.size());
}

void Association::Impl::measure(int64_t rtt) {
  rtt = std::max<int64_t>(rtt, 0);
  if (!haveRtt) {
    srtt = rtt;
    rttvar = rtt / 2;
    haveRtt = true;
  } else {
    rttvar = (3 * rttvar + std::abs(srtt - rtt)) / 4;
    srtt = (7 * srtt + rtt) / 8;
  }
  rto = std::clamp(srtt + 4 * rttvar, kRtoMin, kRtoMax);
}

void Association::Impl::recomputeFlight() {
  flightSize = 0;
  for (size_t i = 0; i < sentCount; ++i) {
    const auto& c = sendQueue[i];
    if (!c.gapAcked && !c.retransmit) flightSize += c.payload.size();
  }
}

void Association::Impl::rearmT3() {
  bool outstanding = false;
  for (size_t i = 0; i < sentCount && !outstanding; ++i) outstanding = !sendQueue[i].gapAcked;
  if (!outstanding)
    t3 = kNever;
  else if (t3 == kNever)
    t3 = now + rto;
}

void Association::Impl::ackUpTo(uint32_t cumAck) {
  if (tsnLess(cumAck, lastCumAck)) return;
  // Acknowledging something never sent is a broken or hostile remote: ignored.
  if (!tsnLess(cumAck, nextTsn)) return;
  size_t newlyAcked = 0;
  int64_t sample = -1;
  while (!sendQueue.empty() && tsnLessEq(sendQueue.front().tsn, cumAck)) {
    OutChunk& c = sendQueue.front();
    if (c.transmissions == 1 && c.sentAt >= 0) sample = now - c.sentAt;
    if (!c.gapAcked) newlyAcked += c.payload.size();
    queuedBytes -= c.payload.size();
    if (c.transmissions > 0) --sentCount;
    sendQueue.pop_front();
  }
  const bool advanced = cumAck != lastCumAck;
  lastCumAck = cumAck;
  if (sample >= 0) measure(sample);
  if (advanced) {
    errorCount = 0;
    if (fastRecovery && tsnLessEq(recoveryPoint, cumAck)) fastRecovery = false;
    if (!fastRecovery && newlyAcked > 0) {
      if (cwnd <= ssthresh) {
        cwnd += std::min(newlyAcked, mtu());
      } else {
        partialBytesAcked += newlyAcked;
        if (partialBytesAcked >= cwnd) {
          partialBytesAcked -= cwnd;
          cwnd += mtu();
        }
      }
    }
    t3 = kNever;  // restarted below while data is outstanding
  }
}

void Association::Impl::onSack(std::span<const uint8_t> value) {
  if (value.size() < 12 || !established()) return;
  const uint32_t cumAck = get32(value, 0);
  const uint32_t arwnd = get32(value, 4);
  const size_t gapCount = std::min<size_t>(get16(value, 8), 4 * kMaxGapBlocks);
  if (value.size() < 12 + gapCount * 4) return;
  if (tsnLess(cumAck, lastCumAck) || !tsnLess(cumAck, nextTsn)) return;
  ackUpTo(cumAck);
  uint32_t highestGapAcked = cumAck;
  for (size_t i = 0; i < gapCount; ++i) {
    const uint32_t from = cumAck + get16(value, 12 + 4 * i);
    const uint32_t to = cumAck + get16(value, 14 + 4 * i);
    if (tsnLess(to, from)) continue;
    for (auto& c : sendQueue) {
      if (tsnLess(c.tsn, from)) continue;
      if (tsnLess(to, c.tsn)) break;
      if (c.transmissions == 0) break;
      c.gapAcked = true;
      c.retransmit = false;
      if (tsnLess(highestGapAcked, c.tsn)) highestGapAcked = c.tsn;
    }
  }
  // Chunks below the highest one acknowledged by a gap are reported missing; the third report
  // retransmits at once.
  bool lossSeen = false;
  for (auto& c : sendQueue) {
    if (!tsnLess(c.tsn, highestGapAcked)) break;
    if (c.gapAcked || c.transmissions == 0 || c.retransmit) continue;
    if (++c.missingReports >= 3) {
      c.retransmit = true;
      retransmitPending = true;
      c.missingReports = 0;
      lossSeen = true;
    }
  }
  if (lossSeen) {
    fastRetransmitNow = true;
    if (!fastRecovery) {
      fastRecovery = true;
      recoveryPoint = nextTsn - 1;
      ssthresh = std::max(cwnd / 2, 4 * mtu());
      cwnd = ssthresh;
      partialBytesAcked = 0;
    }
  }
  recomputeFlight();
  peerRwnd = arwnd > flightSize ? arwnd - flightSize : 0;
  advertisedRwnd = arwnd;
  sackSinceT3 = true;
  rearmT3();
  maybeShutdown();
}

bool Association::Impl::sendable() const {
  return state == State::Established || state == State::ShutdownPending || state == State::ShutdownReceived;
}

void Association::Impl::flush() {
  std::vector<uint8_t> packet;
  uint32_t packetTag = 0;
  auto finishPacket = [&] {
    if (packet.size() > kCommonHeader) {
      fillChecksum(packet);
      outgoing.push_back(std::move(packet));
    }
    packet.clear();
  };
  auto startPacket = [&](uint32_t tag) {
    packet.clear();
    put16(packet, config.localPort);
    put16(packet, config.remotePort);
    put32(packet, tag);
    put32(packet, 0);
    packetTag = tag;
  };
  auto add = [&](const std::vector<uint8_t>& c, uint32_t tag, bool alone) {
    if (!packet.empty() && (alone || tag != packetTag || packet.size() + pad4(c.size()) > mtu())) finishPacket();
    if (packet.empty()) startPacket(tag);
    packet.insert(packet.end(), c.begin(), c.end());
    packet.resize(pad4(packet.size()), 0);
    if (alone) finishPacket();
  };

  for (auto& c : control) add(c.bytes, c.tag, c.alone);
  control.clear();
  if (state == State::Ended) {
    finishPacket();
    return;
  }
  if (established() && (sackNow || (sackAt != kNever && now >= sackAt))) add(sack(), peerTag, false);

  if (sendable()) {
    bool sentData = false;
    auto dataChunk = [&](OutChunk& c) {
      std::vector<uint8_t> v;
      put32(v, c.tsn);
      put16(v, c.stream);
      put16(v, c.ssn);
      put32(v, c.ppid);
      v.insert(v.end(), c.payload.begin(), c.payload.end());
      add(chunk(kData, c.flags, v), peerTag, false);
      ++c.transmissions;
      c.sentAt = c.transmissions == 1 ? now : -1;
      c.retransmit = false;
      flightSize += c.payload.size();
      peerRwnd = peerRwnd > c.payload.size() ? peerRwnd - c.payload.size() : 0;
      sentData = true;
    };
    // Retransmissions first; a fast retransmission goes out regardless of the window.
    size_t fastBudget = fastRetransmitNow ? mtu() : 0;
    fastRetransmitNow = false;
    if (retransmitPending) {
      retransmitPending = false;
      for (size_t i = 0; i < sentCount; ++i) {
        auto& c = sendQueue[i];
        if (!c.retransmit) continue;
        if (fastBudget >= c.payload.size()) {
          fastBudget -= c.payload.size();
        } else if (flightSize + c.payload.size() > cwnd) {
          retransmitPending = true;
          break;
        }
        dataChunk(c);
      }
    }
    while (sentCount < sendQueue.size() && !retransmitPending) {
      auto& c = sendQueue[sentCount];
      if (flightSize + c.payload.size() > cwnd) break;
      if (c.payload.size() > peerRwnd && flightSize > 0) break;  // one probe into a closed window
      dataChunk(c);
      ++sentCount;
    }
    if (sentData) {
      if (t3 == kNever) t3 = now + rto;
      heartbeatDue = now + kHeartbeatInterval;
    }
  }
  finishPacket();
}

// ---- Heartbeat, shutdown ----

void Association::Impl::onHeartbeat(std::span<const uint8_t> value) {
  if (!established() || value.size() > mtu() - kCommonHeader - 4) return;
  queueControl(chunk(kHeartbeatAck, 0, value));
}

void Association::Impl::onHeartbeatAck(std::span<const uint8_t> value) {
  if (heartbeatDeadline == kNever) return;
  std::optional<int64_t> sentAt;
  forEachParam(value, [&](uint16_t type, std::span<const uint8_t> v) {
    if (type == kParamHeartbeatInfo && v.size() == 8)
      sentAt = static_cast<int64_t>(static_cast<uint64_t>(get32(v, 0)) << 32 | get32(v, 4));
  });
  if (!sentAt || *sentAt > now || *sentAt < now - kRtoMax * 8) return;
  measure(now - *sentAt);
  errorCount = 0;
  heartbeatDeadline = kNever;
  heartbeatDue = now + kHeartbeatInterval;
}

void Association::Impl::maybeShutdown() {
  if (!sendQueue.empty()) return;
  std::vector<uint8_t> v;
  if (state == State::ShutdownPending) {
    put32(v, cumTsnIn);
    queueControl(chunk(kShutdown, 0, v));
    state = State::ShutdownSent;
    t2 = now + rto;
    t3 = kNever;
  } else if (state == State::ShutdownReceived) {
    queueControl(chunk(kShutdownAck, 0, {}));
    state = State::ShutdownAckSent;
    t2 = now + rto;
    t3 = kNever;
  }
}

void Association::Impl::onShutdown(std::span<const uint8_t> value) {
  if (value.size() < 4 || !established()) return;
  const uint32_t cumAck = get32(value, 0);
  if (!tsnLess(cumAck, lastCumAck) && tsnLess(cumAck, nextTsn)) {
    ackUpTo(cumAck);
    recomputeFlight();
    rearmT3();
  }
  if (state == State::ShutdownSent) {
    queueControl(chunk(kShutdownAck, 0, {}));
    state = State::ShutdownAckSent;
    t2 = now + rto;
    return;
  }
  if (state == State::Established || state == State::ShutdownPending) state = State::ShutdownReceived;
  maybeShutdown();
}

void Association::Impl::onShutdownAck() {
  if (state != State::ShutdownSent && state != State::ShutdownAckSent) return;
  queueControl(chunk(kShutdownComplete, 0, {}), true);
  flush();
  end(AssociationClosed{});
}

// ---- Stream reset ----

void Association::Impl::startReset() {
  if (resetInFlight || resetsWanted.empty() || !established()) return;
  std::vector<uint16_t> streams = std::move(resetsWanted);
  resetsWanted.clear();
  const uint32_t seq = nextReconfigSeq++;
  std::vector<uint8_t> p;
  put16(p, kParamOutgoingReset);
  put16(p, static_cast<uint16_t>(16 + 2 * streams.size()));
  put32(p, seq);
  put32(p, peerNextReconfigSeq - 1);
  put32(p, nextTsn - 1);
  for (uint16_t s : streams) put16(p, s);
  p.resize(pad4(p.size()), 0);
  queueControl(chunk(kReconfig, 0, p));
  resetInFlight.emplace(seq, std::move(p));
  resetAnswered = false;
  reconfigTimer = now + rto;
}

void Association::Impl::respondReconfig(uint32_t seq, uint32_t result) {
  std::vector<uint8_t> p;
  put16(p, kParamReconfigResponse);
  put16(p, 12);
  put32(p, seq);
  put32(p, result);
  queueControl(chunk(kReconfig, 0, p));
}

void Association::Impl::performReset(const std::vector<uint16_t>& streams) {
  std::vector<uint16_t> list = streams;
  if (list.empty())
    for (const auto& [id, ch] : channels) list.push_back(id);
  for (uint16_t s : list) {
    auto it = channels.find(s);
    if (it == channels.end() || it->second.remoteReset) continue;
    Channel& ch = it->second;
    ch.remoteReset = true;
    if (!ch.localReset) {
      // The remote closed the channel: close our direction too.
      ch.localReset = true;
      resetsWanted.push_back(s);
    }
    events.push_back(ChannelClosed{s});
    if (ch.localResetDone) channels.erase(it);
  }
}

void Association::Impl::onResetRequest(uint32_t seq, uint32_t lastTsn, std::vector<uint16_t> streams) {
  if (seq == peerNextReconfigSeq - 1) {
    respondReconfig(seq, deferredReset && deferredReset->seq == seq ? kResultInProgress : lastReconfigResult);
    return;
  }
  if (seq != peerNextReconfigSeq) {
    respondReconfig(seq, kResultBadSequence);
    return;
  }
  ++peerNextReconfigSeq;
  if (tsnLessEq(lastTsn, cumTsnIn)) {
    performReset(streams);
    lastReconfigResult = kResultPerformed;
    respondReconfig(seq, kResultPerformed);
  } else {
    // Data sent before the request is still missing: reset once it has arrived.
    deferredReset = DeferredReset{seq, lastTsn, std::move(streams)};
    lastReconfigResult = kResultPerformed;
    respondReconfig(seq, kResultInProgress);
  }
}

void Association::Impl::onReconfig(std::span<const uint8_t> value) {
  if (!established()) return;
  forEachParam(value, [&](uint16_t type, std::span<const uint8_t> v) {
    if (type == kParamOutgoingReset && v.size() >= 12 && v.size() % 2 == 0) {
      std::vector<uint16_t> streams;
      for (size_t at = 12; at + 2 <= v.size(); at += 2) streams.push_back(get16(v, at));
      onResetRequest(get32(v, 0), get32(v, 8), std::move(streams));
    } else if (type == kParamReconfigResponse && v.size() >= 8 && resetInFlight &&
               get32(v, 0) == resetInFlight->first) {
      const uint32_t result = get32(v, 4);
      if (result == kResultPerformed || result == kResultNothingToDo) {
        const auto& p = resetInFlight->second;
        for (size_t at = 16; at + 2 <= get16(p, 2); at += 2) {
          const uint16_t s = get16(p, at);
          nextSsn[s] = 0;
          auto it = channels.find(s);
          if (it == channels.end()) continue;
          it->second.localResetDone = true;
          if (it->second.remoteReset) channels.erase(it);
        }
        resetInFlight.reset();
        reconfigTimer = kNever;
        startReset();
      }
      if (result == kResultInProgress) resetAnswered = true;
      // In progress or refused: the request goes again when its timer runs out.
    }
  });
}

// ---- Packets in ----

void Association::Impl::receive(std::span<const uint8_t> packet) {
  if (!wellFormedPacket(packet)) return;
  if (get16(packet, 0) != config.remotePort || get16(packet, 2) != config.localPort) return;
  const uint32_t sum = static_cast<uint32_t>(packet[8]) | static_cast<uint32_t>(packet[9]) << 8 |
                       static_cast<uint32_t>(packet[10]) << 16 | static_cast<uint32_t>(packet[11]) << 24;
  if (sum != packetChecksum(packet)) return;
  const uint32_t tag = get32(packet, 4);
  size_t at = kCommonHeader;
  bool first = true;
  while (at + 4 <= packet.size() && state != State::Ended) {
    const uint8_t type = packet[at];
    const uint8_t flags = packet[at + 1];
    const size_t length = get16(packet, at + 2);
    const auto value = packet.subspan(at + 4, length - 4);
    at += pad4(length);
    // Every chunk must carry our tag, but for INIT (tag zero, alone in its packet) and the
    // two chunks that may carry the remote's own tag instead.
    if (type == kInit) {
      if (!first || tag != 0 || at < packet.size()) return;
    } else if ((type == kAbort || type == kShutdownComplete) && (flags & kFlagT)) {
      if (tag != peerTag || peerTag == 0) return;
    } else if (tag != localTag) {
      return;
    }
    first = false;
    switch (type) {
      case kData:
        if (established() && state != State::ShutdownReceived) onData(flags, value);
        break;
      case kInit:
        onInit(value);
        break;
      case kInitAck:
        onInitAck(value);
        break;
      case kSack:
        onSack(value);
        break;
      case kHeartbeat:
        onHeartbeat(value);
        break;
      case kHeartbeatAck:
        onHeartbeatAck(value);
        break;
      case kAbort:
        if (state != State::Closed) fail("the remote aborted the association");
        return;
      case kShutdown:
        onShutdown(value);
        break;
      case kShutdownAck:
        onShutdownAck();
        break;
      case kCookieEcho:
        onCookieEcho(value);
        break;
      case kCookieAck:
        onCookieAck();
        break;
      case kShutdownComplete:
        if (state == State::ShutdownAckSent) end(AssociationClosed{});
        return;
      case kReconfig:
        onReconfig(value);
        break;
      default:
        // The two high bits of an unknown type say whether the rest of the packet counts.
        if ((type & 0x80) == 0) return;
        break;
    }
  }
}

// ---- Timers ----

int64_t Association::Impl::nextTimeout() const {
  if (state == State::Ended || state == State::Closed) return kNever;
  int64_t t = std::min({t1, t2, t3, reconfigTimer, sackAt});
  if (state == State::Established) t = std::min({t, heartbeatDue, heartbeatDeadline});
  return t;
}

void Association::Impl::timeouts() {
  if (t1 <= now) {
    if (++initRetransmissions > kMaxInitRetransmissions) {
      fail("the association could not be established");
      return;
    }
    rto = std::min(rto * 2, kRtoMax);
    if (state == State::CookieWait) {
      sendInit();
    } else if (state == State::CookieEchoed) {
      queueControl(chunk(kCookieEcho, 0, cookie));
      t1 = now + rto;
    } else {
      t1 = kNever;
    }
  }
  if (t3 <= now) {
    // An unanswered probe into a closed window is no error while the remote keeps acknowledging:
    // it may keep its window closed for as long as its reader is busy.
    const bool probing = !sendQueue.empty() && advertisedRwnd < sendQueue.front().payload.size();
    if (!(probing && sackSinceT3) && !countError()) return;
    sackSinceT3 = false;
    rto = std::min(rto * 2, kRtoMax);
    ssthresh = std::max(cwnd / 2, 4 * mtu());
    cwnd = mtu();
    partialBytesAcked = 0;
    fastRecovery = false;
    for (size_t i = 0; i < sentCount; ++i) {
      auto& c = sendQueue[i];
      if (!c.gapAcked) {
        retransmitPending = true;
        c.retransmit = true;
        c.missingReports = 0;
      }
    }
    recomputeFlight();
    t3 = now + rto;
  }
  if (t2 <= now) {
    if (!countError()) return;
    rto = std::min(rto * 2, kRtoMax);
    if (state == State::ShutdownSent) {
      std::vector<uint8_t> v;
      put32(v, cumTsnIn);
      queueControl(chunk(kShutdown, 0, v));
    } else if (state == State::ShutdownAckSent) {
      queueControl(chunk(kShutdownAck, 0, {}));
    }
    t2 = now + rto;
  }
  if (reconfigTimer <= now) {
    reconfigTimer = kNever;
    if (resetInFlight && established()) {
      if (!resetAnswered && !countError()) return;
      queueControl(chunk(kReconfig, 0, resetInFlight->second));
      reconfigTimer = now + rto;
    }
  }
  if (state == State::Established) {
    if (heartbeatDeadline <= now) {
      heartbeatDeadline = kNever;
      if (!countError()) return;
      rto = std::min(rto * 2, kRtoMax);
      heartbeatDue = now;
    }
    if (heartbeatDue <= now && heartbeatDeadline == kNever) {
      std::vector<uint8_t> v;
      put16(v, kParamHeartbeatInfo);
      put16(v, 12);
      put64(v, static_cast<uint64_t>(now));
      queueControl(chunk(kHeartbeat, 0, v));
      heartbeatDeadline = now + rto;
      heartbeatDue = now + kHeartbeatInterval;
    }
  }
}

// ---- The association ----

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Association::~Association() = default;

std::expected<std::unique_ptr<Association>, Error> Association::create(const Config& config, int64_t now) {
  if (config.maxMessageSize == 0 || config.sendBufferSize == 0 || config.mtu < 576 ||
      config.maxMessageSize > (256u << 20)) {
    return std::unexpected(Error{ErrorCode::InitFailed, "invalid configuration"});
  }
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  if (!impl->config.random) {
    auto device = std::make_shared<std::random_device>();
    impl->config.random = [device] { return static_cast<uint32_t>((*device)()); };
  }
  impl->now = now;
  do impl->localTag = impl->random();
  while (impl->localTag == 0);
  impl->initialTsn = impl->random();
  impl->nextTsn = impl->initialTsn;
  impl->lastCumAck = impl->nextTsn - 1;
  impl->nextReconfigSeq = impl->nextTsn;
  for (size_t i = 0; i < impl->cookieSecret.size(); i += 4) {
    const uint32_t r = impl->random();
    std::memcpy(impl->cookieSecret.data() + i, &r, 4);
  }
  return std::unique_ptr<Association>(new Association(std::move(impl)));
}

std::expected<void, Error> Association::connect(int64_t now) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  if (a.state == Impl::State::Ended) return std::unexpected(Error{ErrorCode::NotConnected, {}});
  if (a.state != Impl::State::Closed) return {};  // the remote started first, or a repeat
  a.state = Impl::State::CookieWait;
  a.sendInit();
  a.flush();
  return {};
}

void Association::handleInput(int64_t now, std::span<const uint8_t> packet) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  if (a.state == Impl::State::Ended) return;
  a.receive(packet);
  a.startReset();
  a.flush();
}

void Association::handleTimeout(int64_t now) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  a.timeouts();
  a.startReset();
  a.flush();
}

Output Association::pollOutput() {
  Impl& a = *impl_;
  if (!a.outgoing.empty()) {
    Transmit t{std::move(a.outgoing.front())};
    a.outgoing.pop_front();
    return t;
  }
  if (!a.events.empty()) {
    Event e = std::move(a.events.front());
    a.events.pop_front();
    return e;
  }
  return Timeout{a.nextTimeout()};
}

std::expected<ChannelId, Error> Association::openChannel(int64_t now, std::string_view label,
                                                         std::string_view protocol) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  if (a.state != Impl::State::Established && a.state != Impl::State::CookieWait && a.state != Impl::State::CookieEchoed)
    return std::unexpected(Error{ErrorCode::NotConnected, {}});
  if (label.size() > kMaxLabelBytes || protocol.size() > kMaxLabelBytes)
    return std::unexpected(Error{ErrorCode::LabelTooLong, {}});
  // The lowest free stream of our parity; a closed channel's stream is free again once both
  // directions were reset.
  uint16_t stream = a.config.role == Role::Client ? 0 : 1;
  while (stream < a.outStreams && a.channels.contains(stream)) stream = static_cast<uint16_t>(stream + 2);
  if (stream >= a.outStreams) return std::unexpected(Error{ErrorCode::NoStreamLeft, {}});
  DcepOpen open;
  open.label = std::string(label);
  open.protocol = std::string(protocol);
  a.enqueue(stream, kPpidDcep, encodeDcep(open));
  a.channels.emplace(stream, Impl::Channel{open.label, open.protocol});
  a.flush();
  return stream;
}

std::expected<bool, Error> Association::send(int64_t now, ChannelId id, std::span<const uint8_t> bytes) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  if (a.state != Impl::State::Established && a.state != Impl::State::CookieWait && a.state != Impl::State::CookieEchoed)
    return std::unexpected(Error{ErrorCode::NotConnected, {}});
  auto it = a.channels.find(id);
  if (it == a.channels.end()) return std::unexpected(Error{ErrorCode::UnknownChannel, {}});
  if (it->second.localReset) return std::unexpected(Error{ErrorCode::ChannelClosing, {}});
  const size_t limit = maxSendableMessage();
  if (bytes.size() > limit)
    return std::unexpected(Error{ErrorCode::MessageTooLarge, fmt::format("{} bytes, at most {}", bytes.size(), limit)});
  if (a.queuedBytes + bytes.size() > a.config.sendBufferSize) return false;
  static constexpr uint8_t kEmpty[1] = {0};
  if (bytes.empty())
    a.enqueue(id, kPpidBinaryEmpty, kEmpty);
  else
    a.enqueue(id, kPpidBinary, bytes);
  a.flush();
  return true;
}

std::expected<void, Error> Association::closeChannel(int64_t now, ChannelId id) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  auto it = a.channels.find(id);
  if (it == a.channels.end()) return std::unexpected(Error{ErrorCode::UnknownChannel, {}});
  if (!it->second.localReset) {
    it->second.localReset = true;
    a.resetsWanted.push_back(id);
  }
  a.startReset();
  a.flush();
  return {};
}

void Association::close(int64_t now) {
  Impl& a = *impl_;
  a.now = std::max(a.now, now);
  switch (a.state) {
    case Impl::State::Closed:
      a.state = Impl::State::Ended;
      return;
    case Impl::State::CookieWait:
    case Impl::State::CookieEchoed:
      // Nothing to shut down in order yet.
      if (a.peerTag != 0) a.queueControl(chunk(kAbort, 0, {}));
      a.flush();
      a.end(AssociationClosed{});
      return;
    case Impl::State::Established:
      a.state = Impl::State::ShutdownPending;
      a.maybeShutdown();
      a.flush();
      return;
    default:
      return;
  }
}

void Association::setRemoteMaxMessageSize(size_t bytes) {
  impl_->remoteMaxMessage = bytes;
}

size_t Association::maxSendableMessage() const {
  const size_t remote = impl_->remoteMaxMessage == 0 ? SIZE_MAX : impl_->remoteMaxMessage;
  return std::min(remote, impl_->config.sendBufferSize);
}

bool Association::hasChannel(ChannelId id) const {
  auto it = impl_->channels.find(id);
  return it != impl_->channels.end() && !it->second.localReset && !it->second.remoteReset;
}

bool Association::alive() const {
  return impl_->state != Impl::State::Closed && impl_->state != Impl::State::Ended;
}

}  // namespace talpontiq::rtc::sctp
