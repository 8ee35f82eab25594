#include "protocol/rtc/engine/rtc.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>

#include "protocol/rtc/transport/demux.h"

namespace talpontiq::rtc {

namespace {

constexpr int64_t kIdleWake = 1 * kNanosPerSecond;
constexpr uint16_t kSctpPort = 5000;
// What a description without a=max-message-size allows.
constexpr size_t kDefaultRemoteMaxMessage = 65536;
// Host candidates of one peer; more only lengthen the checks a description can make us run.
constexpr size_t kMaxRemoteCandidates = 16;

// Runs a call into the layers; a fault becomes an error value instead of escaping.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(RtcError{RtcErrorKind::Internal, e.what()});
  } catch (...) {
    return std::unexpected(RtcError{RtcErrorKind::Internal, "non-standard exception"});
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One parameter of an fmtp line ("a=1;b=2"), by name, case-insensitively.
std::optional<std::string> fmtpValue(std::string_view params, std::string_view name) {
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    const auto item = trim(params.substr(start, end - start));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == lower(name))
      return std::string(trim(item.substr(eq + 1)));
    start = end + 1;
  }
  return std::nullopt;
}

std::string_view encodingName(Codec c) {
  return c == Codec::H264 ? "H264" : "opus";
}

// profile-level-id: profile_idc, the constraint flags (profile-iop) and level_idc.
struct H264ProfileLevel {
  uint8_t profileIdc = 0x42;
  uint8_t iop = 0;
  uint8_t level = 0x0a;
};

std::optional<H264ProfileLevel> profileLevelOf(std::string_view params) {
  // Without the parameter the stream is Baseline at level 1.
  const auto text = fmtpValue(params, "profile-level-id").value_or("42000a");
  if (text.size() != 6) return std::nullopt;
  uint8_t b[3];
  for (size_t i = 0; i < 3; ++i) {
    unsigned v = 0;
    for (char c : text.substr(2 * i, 2)) {
      const int n = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (n < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(n);
    }
    b[i] = static_cast<uint8_t>(v);
  }
  return H264ProfileLevel{b[0], b[1], b[2]};
}

enum class H264Profile : uint8_t { ConstrainedBaseline, Baseline, Main, High, ConstrainedHigh, Other };

// The profile a profile_idc and its constraint flags name; 'x' leaves a flag open.
H264Profile profileOf(const H264ProfileLevel& p) {
  struct Pattern {
    uint8_t idc;
    std::string_view flags;
    H264Profile profile;
  };
  static constexpr Pattern kPatterns[] = {
      {0x42, "x1xx0000", H264Profile::ConstrainedBaseline},
      {0x4d, "1xxx0000", H264Profile::ConstrainedBaseline},
      {0x58, "11xx0000", H264Profile::ConstrainedBaseline},
      {0x42, "x0xx0000", H264Profile::Baseline},
      {0x58, "10xx0000", H264Profile::Baseline},
      {0x4d, "0x0x0000", H264Profile::Main},
      {0x64, "00000000", H264Profile::High},
      {0x64, "00001100", H264Profile::ConstrainedHigh},
  };
  for (const auto& pattern : kPatterns) {
    if (pattern.idc != p.profileIdc) continue;
    bool fits = true;
    for (size_t bit = 0; bit < 8; ++bit) {
      const char want = pattern.flags[bit];
      const bool set = (p.iop >> (7 - bit)) & 1;
      if (want != 'x' && set != (want == '1')) fits = false;
    }
    if (fits) return pattern.profile;
  }
  return H264Profile::Other;
}

bool sameH264Profile(const H264ProfileLevel& a, const H264ProfileLevel& b) {
  const auto pa = profileOf(a);
  const auto pb = profileOf(b);
  if (pa == H264Profile::Other || pb == H264Profile::Other) return a.profileIdc == b.profileIdc && a.iop == b.iop;
  return pa == pb;
}

// Level 1b is written as level_idc 11 with constraint_set3 in the Baseline, Main and Extended
// profiles; it lies between levels 1 and 1.1.
int levelRank(const H264ProfileLevel& p) {
  const bool oneB = p.level == 9 || (p.level == 11 && (p.iop & 0x10) &&
                                     (p.profileIdc == 0x42 || p.profileIdc == 0x4d || p.profileIdc == 0x58));
  return oneB ? 2 * 10 + 1 : 2 * p.level;
}

bool levelAsymmetryAllowed(std::string_view params) {
  return fmtpValue(params, "level-asymmetry-allowed").value_or("0") == "1";
}

bool h264Compatible(std::string_view ours, std::string_view theirs) {
  if (fmtpValue(ours, "packetization-mode").value_or("0") != fmtpValue(theirs, "packetization-mode").value_or("0"))
    return false;
  // The profile, constraint flags included, must match; the level may differ.
  const auto a = profileLevelOf(ours);
  const auto b = profileLevelOf(theirs);
  return a && b && sameH264Profile(*a, *b);
}

// An fmtp line with one parameter's value replaced, or appended when it is missing.
std::string withFmtpValue(std::string_view params, std::string_view name, std::string_view value) {
  std::string out;
  bool found = false;
  size_t start = 0;
  while (start <= params.size() && !params.empty()) {
    size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    auto item = std::string(trim(params.substr(start, end - start)));
    const auto eq = item.find('=');
    if (eq != std::string::npos && lower(trim(std::string_view(item).substr(0, eq))) == lower(name)) {
      item = fmt::format("{}={}", name, value);
      found = true;
    }
    if (!item.empty()) out += (out.empty() ? "" : ";") + item;
    start = end + 1;
  }
  if (!found) out += fmt::format("{}{}={}", out.empty() ? "" : ";", name, value);
  return out;
}

// The answer repeats the offer's profile. Its level is what we can receive when both sides allow
// level asymmetry, and otherwise the lower of the two, which both then use.
std::string h264AnswerParameters(std::string_view ours, std::string_view offered) {
  const auto o = profileLevelOf(offered);
  const auto l = profileLevelOf(ours);
  if (!o || !l) return std::string(ours);
  const bool asymmetric = levelAsymmetryAllowed(ours) && levelAsymmetryAllowed(offered);
  const uint8_t level = asymmetric || levelRank(*l) < levelRank(*o) ? l->level : o->level;
  return withFmtpValue(ours, "profile-level-id", fmt::format("{:02x}{:02x}{:02x}", o->profileIdc, o->iop, level));
}

struct Matched {
  PayloadParams params;      // ours, with the remote's payload types
  std::string remoteFormat;  // the fmtp line the remote announced for it
};

// Our codec as the remote announced it: the remote's payload types, our parameters. Answering, an
// H.264 codec takes the offer's profile-level-id as above.
std::optional<Matched> match(const PayloadParams& ours, const sdp::MediaSection& remote, bool answering) {
  for (const auto& f : remote.rtpFormats) {
    if (lower(f.encoding) != lower(encodingName(ours.codec)) || f.clockRate != ours.clockRate) continue;
    if (ours.codec == Codec::Opus && std::max<uint16_t>(f.channels, 1) != std::max<uint16_t>(ours.channels, 1))
      continue;
    if (ours.codec == Codec::H264 && !h264Compatible(ours.formatParameters, f.parameters)) continue;
    PayloadParams p = ours;
    p.payloadType = f.payloadType;
    p.rtxPayloadType.reset();
    if (answering && ours.codec == Codec::H264)
      p.formatParameters = h264AnswerParameters(ours.formatParameters, f.parameters);
    if (ours.rtxPayloadType) {
      for (const auto& g : remote.rtpFormats) {
        if (lower(g.encoding) == "rtx" && fmtpValue(g.parameters, "apt") == std::to_string(f.payloadType)) {
          p.rtxPayloadType = g.payloadType;
          break;
        }
      }
    }
    return Matched{std::move(p), f.parameters};
  }
  return std::nullopt;
}

bool sends(Direction d) {
  return d == Direction::SendRecv || d == Direction::SendOnly;
}
bool receives(Direction d) {
  return d == Direction::SendRecv || d == Direction::RecvOnly;
}

// What both sides agree to: we send only if we offered to and the remote receives.
Direction intersect(Direction ours, Direction theirsReversed) {
  const bool s = sends(ours) && sends(theirsReversed);
  const bool r = receives(ours) && receives(theirsReversed);
  if (s && r) return Direction::SendRecv;
  if (s) return Direction::SendOnly;
  if (r) return Direction::RecvOnly;
  return Direction::Inactive;
}

std::optional<MediaKind> kindOf(sdp::MediaType t) {
  if (t == sdp::MediaType::Audio) return MediaKind::Audio;
  if (t == sdp::MediaType::Video) return MediaKind::Video;
  return std::nullopt;
}

sdp::MediaType typeOf(MediaKind k) {
  return k == MediaKind::Audio ? sdp::MediaType::Audio : sdp::MediaType::Video;
}

std::optional<SocketAddress> candidateAddress(const sdp::Candidate& c) {
  if (c.component != 1 || c.transport != "udp") return std::nullopt;
  const bool v6 = c.address.find(':') != std::string::npos;
  return SocketAddress::parse(v6 ? fmt::format("[{}]:{}", c.address, c.port) : fmt::format("{}:{}", c.address, c.port));
}

std::string ipText(const SocketAddress& a) {
  const auto s = a.toString();
  if (a.family() == SocketAddress::Family::V6) return s.substr(1, s.rfind(']') - 1);
  return s.substr(0, s.rfind(':'));
}

RtcError sdpError(const sdp::ParseError& e) {
  return RtcError{RtcErrorKind::Sdp, sdp::describe(e)};
}

}  // namespace

MediaKind kindOf(Codec c) {
  return c == Codec::H264 ? MediaKind::Video : MediaKind::Audio;
}

PayloadParams h264Codec(uint8_t payloadType, std::optional<uint8_t> rtx, std::string_view profileLevelId) {
  return PayloadParams{
      payloadType, rtx,
      Codec::H264, 90000,
      0,           fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}", profileLevelId)};
}

PayloadParams opusCodec(uint8_t payloadType, std::string_view formatParameters) {
  return PayloadParams{payloadType, std::nullopt, Codec::Opus, 48000, 2, std::string(formatParameters)};
}

std::vector<PayloadParams> RtcConfig::defaultCodecs() {
  return {opusCodec(111, "minptime=10;useinbandfec=1"), h264Codec(96, 97, "42e01f")};
}

std::string describe(const RtcError& e) {
  std::string_view what;
  switch (e.kind) {
    case RtcErrorKind::Sdp:
      what = "the session description cannot be read";
      break;
    case RtcErrorKind::Negotiation:
      what = "the session description cannot be applied";
      break;
    case RtcErrorKind::NoPendingOffer:
      what = "the answer is not for the pending offer";
      break;
    case RtcErrorKind::Transport:
      what = "the connection failed";
      break;
    case RtcErrorKind::Sctp:
      what = "the data channel's association failed";
      break;
    case RtcErrorKind::Media:
      what = "media error";
      break;
    case RtcErrorKind::Channel:
      what = "data channel error";
      break;
    case RtcErrorKind::NotConnected:
      what = "the connection is not established";
      break;
    case RtcErrorKind::Closed:
      what = "the engine is closed";
      break;
    case RtcErrorKind::Internal:
      what = "internal engine fault";
      break;
  }
  if (e.detail.empty()) return std::string(what);
  return fmt::format("{}: {}", what, e.detail);
}

std::ostream& operator<<(std::ostream& os, const RtcError& e) {
  return os << describe(e);
}

std::expected<SdpOffer, RtcError> SdpOffer::fromSdpString(std::string_view text) {
  auto d = sdp::parse(text);
  if (!d) return std::unexpected(sdpError(d.error()));
  return SdpOffer{std::move(*d)};
}

std::expected<SdpAnswer, RtcError> SdpAnswer::fromSdpString(std::string_view text) {
  auto d = sdp::parse(text);
  if (!d) return std::unexpected(sdpError(d.error()));
  return SdpAnswer{std::move(*d)};
}

struct Rtc::Section {
  Mid mid;
  MediaKind kind = MediaKind::Video;
  Direction direction = Direction::Inactive;  // ours; the offered one until negotiated
  uint32_t ssrc = 0;
  uint32_t rtxSsrc = 0;
  std::vector<PayloadParams> negotiated;
  std::vector<std::pair<uint8_t, std::string>> remoteFormats;  // payload type, the remote's fmtp line
  bool rejected = false;
  // How a refused section is answered: as it was offered, with port zero.
  sdp::MediaType type = sdp::MediaType::Video;
  std::string protocol;
  std::vector<std::string> formats;
};

// ---------------------------------------------------------------------------------------------

const std::vector<PayloadParams>& Writer::payloadParams() const {
  static const std::vector<PayloadParams> kNone;
  const auto* s = rtc_->section(mid_);
  return s ? s->negotiated : kNone;
}

std::optional<std::string> Writer::remoteFormatParameters(uint8_t payloadType) const {
  if (const auto* s = rtc_->section(mid_))
    for (const auto& [pt, params] : s->remoteFormats)
      if (pt == payloadType) return params;
  return std::nullopt;
}

std::expected<void, RtcError> Writer::write(uint8_t payloadType, Instant networkInstant, MediaTime time,
                                            std::span<const uint8_t> bytes) {
  return rtc_->writeMedia(mid_, payloadType, networkInstant, time, bytes);
}

std::expected<void, RtcError> Writer::requestKeyframe(KeyframeRequestKind kind) {
  return rtc_->requestKeyframe(mid_, kind);
}

// ---------------------------------------------------------------------------------------------

Rtc::Rtc(RtcConfig config) : config_(std::move(config)) {
  if (!config_.random) config_.random = systemRandom();
}

Rtc::~Rtc() = default;

std::expected<std::unique_ptr<Rtc>, RtcError> Rtc::create(Instant now, RtcConfig config) {
  return guarded([&]() -> std::expected<std::unique_ptr<Rtc>, RtcError> {
    std::unique_ptr<Rtc> rtc(new Rtc(std::move(config)));
    if (auto r = rtc->init(now); !r) return std::unexpected(r.error());
    return rtc;
  });
}

std::expected<void, RtcError> Rtc::init(Instant now) {
  now_ = now;
  TransportConfig t;
  t.ice.lite = config_.iceLite;
  t.ice.role = config_.iceLite ? IceRole::Controlled : IceRole::Controlling;
  t.ice.timings = config_.iceTimings;
  t.dtls.verifyFingerprint = config_.fingerprintVerification;
  t.dtls.timings = config_.dtlsTimings;
  auto transport = Transport::create(now, t, config_.random);
  if (!transport) return std::unexpected(RtcError{RtcErrorKind::Internal, describe(transport.error())});
  transport_ = std::move(*transport);

  RtpSessionConfig m;
  m.audioReorderWindow = config_.audioReorderWindow;
  m.videoReorderWindow = config_.videoReorderWindow;
  m.audioMaxWaitNanos = config_.audioMaxWaitNanos;
  m.videoMaxWaitNanos = config_.videoMaxWaitNanos;
  m.maxReceiveFrameBytes = config_.maxReceiveFrameBytes;
  m.reportSsrc = randomU32();
  m.cname = fmt::format("{:08x}{:08x}", randomU32(), randomU32());
  media_ = std::make_unique<RtpSession>(m, now);
  sessionId_ = (static_cast<uint64_t>(randomU32()) << 31) ^ randomU32();
  return {};
}

uint32_t Rtc::randomU32() {
  uint32_t v = 0;
  do {
    uint8_t b[4];
    config_.random(b);
    v = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[2]) << 8) |
        b[3];
  } while (v == 0);
  return v;
}

std::expected<void, std::variant<CandidateError, RtcError>> Rtc::addLocalCandidate(const SocketAddress& address) {
  using Result = std::expected<void, std::variant<CandidateError, RtcError>>;
  auto r = guarded([&]() -> std::expected<Result, RtcError> {
    auto c = transport_->addLocalCandidate(address);
    if (!c) return Result(std::unexpect, c.error());
    return Result{};
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}

const Fingerprint& Rtc::localFingerprint() const {
  return transport_->localFingerprint();
}

void Rtc::setRemoteFingerprint(Fingerprint expected) {
  remotePinned_ = true;
  transport_->setRemoteFingerprint(std::move(expected));
}

std::optional<Fingerprint> Rtc::remoteFingerprint() const {
  return transport_->remoteFingerprint();
}

Rtc::Section* Rtc::section(const Mid& mid) {
  for (auto& s : sections_)
    if (s->mid == mid) return s.get();
  return nullptr;
}

const Rtc::Section* Rtc::section(const Mid& mid) const {
  for (const auto& s : sections_)
    if (s->mid == mid) return s.get();
  return nullptr;
}

// --- offer and answer -------------------------------------------------------------------------

Mid Rtc::addMedia(MediaKind kind, Direction direction) {
  Mid mid = std::to_string(nextMid_++);
  stagedMedia_.emplace_back(mid, kind);
  stagedDirections_.push_back(direction);
  return mid;
}

void Rtc::addChannel(std::string label) {
  stagedChannels_.push_back(std::move(label));
}

void Rtc::writeTransport(sdp::MediaSection& m, bool offer) const {
  m.iceUfrag = transport_->localCredentials().ufrag;
  m.icePwd = transport_->localCredentials().pwd;
  const auto& fp = transport_->localFingerprint();
  m.fingerprints = {sdp::Fingerprint{fp.algorithm, fp.bytes}};
  if (offer) {
    m.setup = sdp::Setup::ActPass;
  } else {
    m.setup = dtlsRole_ == DtlsRole::Client ? sdp::Setup::Active : sdp::Setup::Passive;
  }
  for (const auto& c : transport_->localCandidates()) {
    m.candidates.push_back(
        sdp::Candidate{c.foundation, 1, "udp", c.priority, ipText(c.address), c.address.port(), "host"});
  }
  m.endOfCandidates = true;
}

sdp::SessionDescription Rtc::describeLocal(bool offer) const {
  sdp::SessionDescription d;
  d.sessionId = sessionId_;
  d.sessionVersion = sessionVersion_;
  d.iceLite = config_.iceLite;
  for (const auto& s : sections_) {
    sdp::MediaSection m;
    m.type = typeOf(s->kind);
    m.mid = s->mid;
    m.direction = s->direction;
    m.rtcpMux = true;
    const auto& codecs = s->negotiated;
    if (s->rejected) {
      m.type = s->type;
      m.port = 0;
      m.protocol = s->protocol;
      m.formats = s->formats;
      m.direction.reset();
      m.rtcpMux = false;
      d.media.push_back(std::move(m));
      continue;
    }
    writeTransport(m, offer);
    for (const auto& c : codecs) {
      m.formats.push_back(std::to_string(c.payloadType));
      sdp::RtpFormat f{
          c.payloadType, std::string(encodingName(c.codec)), c.clockRate, c.channels, c.formatParameters, {}};
      if (c.codec == Codec::H264) f.feedback = {"nack", "nack pli", "ccm fir"};
      m.rtpFormats.push_back(std::move(f));
      if (c.rtxPayloadType) {
        m.formats.push_back(std::to_string(*c.rtxPayloadType));
        m.rtpFormats.push_back(
            sdp::RtpFormat{*c.rtxPayloadType, "rtx", c.clockRate, 0, fmt::format("apt={}", c.payloadType), {}});
      }
    }
    if (sends(s->direction)) {
      const std::string cname = fmt::format("{:08x}", s->ssrc);
      const bool rtx =
          std::any_of(codecs.begin(), codecs.end(), [](const auto& c) { return c.rtxPayloadType.has_value(); });
      if (rtx) m.ssrcGroups.push_back(sdp::SsrcGroup{"FID", {s->ssrc, s->rtxSsrc}});
      m.ssrcs.push_back(sdp::Ssrc{s->ssrc, cname});
      if (rtx) m.ssrcs.push_back(sdp::Ssrc{s->rtxSsrc, cname});
    }
    d.media.push_back(std::move(m));
  }
  if (applicationMid_) {
    sdp::MediaSection m;
    m.type = sdp::MediaType::Application;
    m.protocol = std::string(sdp::kSctpProfile);
    m.formats = {std::string(sdp::kDataChannelFormat)};
    m.mid = *applicationMid_;
    writeTransport(m, offer);
    m.sctpPort = kSctpPort;
    m.maxMessageSize = config_.maxMessageSize;
    d.media.push_back(std::move(m));
  }
  for (const auto& m : d.media)
    if (m.port != 0) d.bundle.push_back(m.mid);
  return d;
}

std::expected<std::pair<SdpOffer, PendingOffer>, RtcError> Rtc::createOffer() {
  if (closed_ || disconnected_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
  if (negotiated_) return std::unexpected(RtcError{RtcErrorKind::Negotiation, "the engine negotiates only once"});
  if (stagedMedia_.empty() && stagedChannels_.empty())
    return std::unexpected(RtcError{RtcErrorKind::Negotiation, "nothing is staged to offer"});
  return guarded([&]() -> std::expected<std::pair<SdpOffer, PendingOffer>, RtcError> {
    // The offer lists every staged section with every configured codec of its kind.
    sections_.clear();
    for (size_t i = 0; i < stagedMedia_.size(); ++i) {
      auto s = std::make_unique<Section>();
      s->mid = stagedMedia_[i].first;
      s->kind = stagedMedia_[i].second;
      s->direction = stagedDirections_[i];
      s->ssrc = randomU32();
      s->rtxSsrc = randomU32();
      for (const auto& c : config_.codecs)
        if (kindOf(c.codec) == s->kind) s->negotiated.push_back(c);
      sections_.push_back(std::move(s));
    }
    if (!stagedChannels_.empty() && !applicationMid_) applicationMid_ = std::to_string(nextMid_++);
    sdp::SessionDescription d = describeLocal(true);
    PendingOffer pending;
    pending.id_ = nextOfferId_++;
    pending.offer_ = d;
    pendingOfferId_ = pending.id_;
    return std::make_pair(SdpOffer{std::move(d)}, std::move(pending));
  });
}

std::expected<void, RtcError> Rtc::acceptAnswer(PendingOffer pending, const SdpAnswer& answer) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (closed_ || disconnected_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    if (!pendingOfferId_ || *pendingOfferId_ != pending.id_)
      return std::unexpected(RtcError{RtcErrorKind::NoPendingOffer, {}});
    const auto& a = answer.description;
    const auto& o = pending.offer_;
    auto bad = [](std::string text) { return std::unexpected(RtcError{RtcErrorKind::Negotiation, std::move(text)}); };
    if (a.media.size() != o.media.size()) return bad("the answer has another number of media sections than the offer");
    for (size_t i = 0; i < o.media.size(); ++i) {
      if (a.media[i].mid != o.media[i].mid || a.media[i].type != o.media[i].type)
        return bad(fmt::format("answer section {} does not match the offer's", i));
    }
    // Agree on each media section before anything is changed.
    struct Agreed {
      std::vector<PayloadParams> codecs;
      std::vector<std::pair<uint8_t, std::string>> remoteFormats;
      Direction direction = Direction::Inactive;
    };
    std::vector<Agreed> agreed;
    for (auto& s : sections_) {
      const sdp::MediaSection* m = nullptr;
      for (const auto& e : a.media)
        if (e.mid == s->mid) m = &e;
      if (!m) return bad(fmt::format("the answer has no section {}", s->mid));
      Agreed here;
      if (m->port != 0 && m->protocol == sdp::kRtpProfile) {
        for (const auto& c : s->negotiated) {
          if (auto p = match(c, *m, false)) {
            here.remoteFormats.emplace_back(p->params.payloadType, std::move(p->remoteFormat));
            here.codecs.push_back(std::move(p->params));
          }
        }
      }
      const Direction theirs = m->direction.value_or(Direction::SendRecv);
      here.direction = intersect(s->direction, sdp::reverse(theirs));
      agreed.push_back(std::move(here));
    }
    if (auto r = applyRemote(a, false); !r) return r;
    pendingOfferId_.reset();
    for (size_t i = 0; i < sections_.size(); ++i) {
      auto& s = *sections_[i];
      s.negotiated = std::move(agreed[i].codecs);
      s.remoteFormats = std::move(agreed[i].remoteFormats);
      s.direction = agreed[i].direction;
      s.rejected = s.negotiated.empty();
    }
    bool channelAccepted = false;
    if (applicationMid_) {
      for (const auto& m : a.media)
        if (m.mid == *applicationMid_ && m.port != 0 && m.protocol == sdp::kSctpProfile) channelAccepted = true;
      if (!channelAccepted) applicationMid_.reset();
    }
    negotiated_ = true;
    if (auto r = addNegotiatedTracks(a); !r) return r;
    for (auto& label : stagedChannels_)
      if (applicationMid_) channelsToOpen_.push_back(label);
    stagedChannels_.clear();
    stagedMedia_.clear();
    stagedDirections_.clear();
    if (applicationMid_) return startSctp();
    return {};
  });
}

// Gives the media layer a track for every section both sides agreed on, with fresh send
// parameters and the remote's SSRCs, and reports each as added.
std::expected<void, RtcError> Rtc::addNegotiatedTracks(const sdp::SessionDescription& remote) {
  for (const auto& s : sections_) {
    if (s->rejected) continue;
    const sdp::MediaSection* m = nullptr;
    for (const auto& e : remote.media)
      if (e.mid == s->mid) m = &e;
    if (!m) return std::unexpected(RtcError{RtcErrorKind::Negotiation, fmt::format("no remote section {}", s->mid)});
    TrackConfig t;
    t.mid = s->mid;
    t.kind = s->kind;
    for (const auto& c : s->negotiated)
      t.codecs.push_back(CodecConfig{c.payloadType, c.codec, c.clockRate, c.rtxPayloadType});
    const bool rtx = std::any_of(s->negotiated.begin(), s->negotiated.end(),
                                 [](const auto& c) { return c.rtxPayloadType.has_value(); });
    if (sends(s->direction)) {
      SendParameters p;
      p.ssrc = s->ssrc;
      if (rtx) p.rtxSsrc = s->rtxSsrc;
      p.firstSequence = static_cast<uint16_t>(randomU32());
      p.firstRtxSequence = static_cast<uint16_t>(randomU32());
      p.timestampOffset = randomU32();
      t.send = p;
    }
    if (receives(s->direction)) {
      ReceiveParameters r;
      for (const auto& g : m->ssrcGroups)
        if (g.semantics == "FID" && g.ssrcs.size() == 2) {
          r.ssrc = g.ssrcs[0];
          r.rtxSsrc = g.ssrcs[1];
        }
      if (!r.ssrc && !m->ssrcs.empty()) r.ssrc = m->ssrcs[0].ssrc;
      t.receive = r;
    }
    if (auto r = media_->addTrack(std::move(t)); !r)
      return std::unexpected(RtcError{RtcErrorKind::Negotiation, std::string(describe(r.error()))});
    out_.emplace_back(RtcEvent{rtc_event::MediaAdded{s->mid, s->kind, s->direction}});
  }
  return {};
}

std::expected<void, RtcError> Rtc::applyRemote(const sdp::SessionDescription& remote, bool remoteIsOffer) {
  auto bad = [](std::string text) { return std::unexpected(RtcError{RtcErrorKind::Negotiation, std::move(text)}); };
  // One bundled transport: the first section that is not rejected carries it.
  const sdp::MediaSection* first = nullptr;
  for (const auto& m : remote.media)
    if (m.port != 0) {
      first = &m;
      break;
    }
  if (!first) return bad("no usable media section");
  const auto ufrag = remote.ufragOf(*first);
  const auto pwd = remote.pwdOf(*first);
  if (!ufrag || !pwd) return bad("no ICE credentials");
  const auto& fps = remote.fingerprintsOf(*first);
  const sdp::Fingerprint* sha256 = nullptr;
  for (const auto& f : fps)
    if (f.algorithm == "sha-256" && f.bytes.size() == 32) sha256 = &f;
  if (!sha256) return bad("no sha-256 fingerprint");
  const auto setup = remote.setupOf(*first);
  if (!setup) return bad("no DTLS setup role");
  DtlsRole role;
  if (remoteIsOffer) {
    role = *setup == sdp::Setup::Active ? DtlsRole::Server : DtlsRole::Client;
  } else {
    if (*setup == sdp::Setup::ActPass) return bad("the answer's DTLS setup role is actpass");
    role = *setup == sdp::Setup::Active ? DtlsRole::Server : DtlsRole::Client;
  }
  remoteIceLite_ = remote.iceLite;
  if (remoteIceLite_ && config_.iceLite) return bad("both sides are ICE-lite");
  // Between two full agents the offerer controls; opposite a lite agent the full one does.
  if (!config_.iceLite)
    transport_->setIceRole(remoteIsOffer && !remoteIceLite_ ? IceRole::Controlled : IceRole::Controlling);
  transport_->setRemoteCredentials(IceCredentials{*ufrag, *pwd});
  std::set<SocketAddress> seen;
  for (const auto& m : remote.media) {
    for (const auto& c : m.candidates) {
      auto address = candidateAddress(c);
      if (!address || seen.size() >= kMaxRemoteCandidates || !seen.insert(*address).second) continue;
      transport_->addRemoteCandidate(*address, c.priority);
    }
  }
  if (!remotePinned_) transport_->setRemoteFingerprint(Fingerprint{sha256->algorithm, sha256->bytes});
  for (const auto& m : remote.media) {
    if (m.type != sdp::MediaType::Application) continue;
    remoteMaxMessageSize_ = m.maxMessageSize ? static_cast<size_t>(*m.maxMessageSize) : kDefaultRemoteMaxMessage;
    remoteSctpPort_ = m.sctpPort.value_or(kSctpPort);
  }
  dtlsRole_ = role;
  transport_->setDtlsRole(now_, role);
  return {};
}

std::expected<SdpAnswer, RtcError> Rtc::acceptOffer(const SdpOffer& offer) {
  return guarded([&]() -> std::expected<SdpAnswer, RtcError> {
    if (closed_ || disconnected_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    if (negotiated_ || pendingOfferId_)
      return std::unexpected(RtcError{RtcErrorKind::Negotiation, "the engine has negotiated already"});
    const auto& o = offer.description;
    std::vector<std::unique_ptr<Section>> sections;
    std::optional<Mid> application;
    std::set<Mid> mids;
    for (const auto& m : o.media) {
      if (m.mid.empty() || !mids.insert(m.mid).second)
        return std::unexpected(RtcError{RtcErrorKind::Negotiation, "a media section has no mid or a repeated one"});
      if (m.type == sdp::MediaType::Application) {
        if (!application && m.port != 0 && m.protocol == sdp::kSctpProfile && m.formats.size() == 1 &&
            m.formats[0] == sdp::kDataChannelFormat) {
          application = m.mid;
          continue;
        }
      }
      auto s = std::make_unique<Section>();
      s->mid = m.mid;
      s->kind = kindOf(m.type).value_or(MediaKind::Video);
      s->type = m.type;
      s->protocol = m.protocol;
      s->formats = m.formats;
      s->ssrc = randomU32();
      s->rtxSsrc = randomU32();
      s->direction = sdp::reverse(m.direction.value_or(Direction::SendRecv));
      if (m.type != sdp::MediaType::Application && m.port != 0 && m.protocol == sdp::kRtpProfile) {
        for (const auto& c : config_.codecs)
          if (kindOf(c.codec) == s->kind)
            if (auto p = match(c, m, true)) {
              s->remoteFormats.emplace_back(p->params.payloadType, std::move(p->remoteFormat));
              s->negotiated.push_back(std::move(p->params));
            }
      }
      s->rejected = s->negotiated.empty();
      sections.push_back(std::move(s));
    }
    if (auto r = applyRemote(o, true); !r) return std::unexpected(r.error());
    sections_ = std::move(sections);
    applicationMid_ = application;
    negotiated_ = true;

    if (auto r = addNegotiatedTracks(o); !r) return std::unexpected(r.error());
    // Sections are answered in the offer's order, the data channel's among them.
    auto d = describeLocal(false);
    std::vector<sdp::MediaSection> ordered;
    for (const auto& m : o.media)
      for (auto& e : d.media)
        if (e.mid == m.mid) ordered.push_back(std::move(e));
    d.media = std::move(ordered);
    d.bundle.clear();
    for (const auto& m : d.media)
      if (m.port != 0) d.bundle.push_back(m.mid);
    if (applicationMid_) {
      if (auto r = startSctp(); !r) return std::unexpected(r.error());
    }
    return SdpAnswer{std::move(d)};
  });
}

std::expected<void, RtcError> Rtc::startSctp() {
  sctp::Config c;
  c.role = dtlsRole_ == DtlsRole::Client ? sctp::Role::Client : sctp::Role::Server;
  c.localPort = kSctpPort;
  c.remotePort = remoteSctpPort_;
  c.maxMessageSize = config_.maxMessageSize;
  c.sendBufferSize = config_.channelSendBuffer;
  auto random = config_.random;
  c.random = [random] {
    uint8_t b[4];
    random(b);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
  };
  auto a = sctp::Association::create(c, now_);
  if (!a) return std::unexpected(RtcError{RtcErrorKind::Sctp, describe(a.error())});
  sctp_ = std::move(*a);
  sctp_->setRemoteMaxMessageSize(remoteMaxMessageSize_);
  if (connected_ && !sctpStarted_) {
    sctpStarted_ = true;
    (void)sctp_->connect(now_);
  }
  return {};
}

// --- input and output -------------------------------------------------------------------------

std::optional<Input> Rtc::parseInput(const SocketAddress& source, const SocketAddress& destination,
                                     std::span<const uint8_t> contents) {
  switch (classifyPacket(contents)) {
    case PacketKind::Stun:
    case PacketKind::Dtls:
    case PacketKind::Rtp:
    case PacketKind::Rtcp:
      return Input{source, destination, contents};
    default:
      return std::nullopt;
  }
}

bool Rtc::accepts(const Input& input) const {
  for (const auto& c : transport_->localCandidates())
    if (c.address == input.destination) return true;
  return false;
}

std::expected<void, RtcError> Rtc::handleInput(Instant now, const Input& input) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    now_ = std::max(now_, now);
    const bool wasAlive = transport_->isAlive();
    transport_->handleInput(now_, input.source, input.destination, input.contents);
    pump();
    if (wasAlive && !transport_->isAlive() && failure_) return std::unexpected(*failure_);
    return {};
  });
}

std::expected<void, RtcError> Rtc::handleTimeout(Instant now) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    now_ = std::max(now_, now);
    const bool wasAlive = transport_->isAlive();
    transport_->handleTimeout(now_);
    media_->handleTimeout(now_);
    if (sctp_) sctp_->handleTimeout(now_);
    pump();
    if (wasAlive && !transport_->isAlive() && failure_) return std::unexpected(*failure_);
    return {};
  });
}

void Rtc::pumpTransport() {
  while (true) {
    auto out = transport_->pollOutput();
    if (auto* d = std::get_if<Datagram>(&out)) {
      out_.emplace_back(std::move(*d));
      continue;
    }
    auto* ev = std::get_if<TransportEvent>(&out);
    if (!ev) return;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, transport_event::IceStateChanged>) {
            out_.emplace_back(RtcEvent{rtc_event::IceConnectionStateChange{e.state}});
          } else if constexpr (std::is_same_v<T, transport_event::Connected>) {
            connected_ = true;
            out_.emplace_back(RtcEvent{rtc_event::Connected{}});
            if (sctp_ && !sctpStarted_) {
              sctpStarted_ = true;
              (void)sctp_->connect(now_);
            }
          } else if constexpr (std::is_same_v<T, transport_event::ApplicationData>) {
            if (sctp_) sctp_->handleInput(now_, e.bytes);
          } else if constexpr (std::is_same_v<T, transport_event::Rtp>) {
            media_->handleRtp(now_, e.packet);
          } else if constexpr (std::is_same_v<T, transport_event::Rtcp>) {
            media_->handleRtcp(now_, e.packet);
          } else if constexpr (std::is_same_v<T, transport_event::DtlsClosed>) {
            out_.emplace_back(RtcEvent{rtc_event::Closed{}});
          } else {
            connected_ = false;
            failure_ = RtcError{RtcErrorKind::Transport, describe(e.error)};
            out_.emplace_back(*failure_);
          }
        },
        *ev);
  }
}

void Rtc::pumpMedia() {
  while (auto o = media_->pollOutput()) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TransmitPacket>) {
            // Before DTLS is up there are no keys; such packets are dropped.
            if (transport_->isConnected())
              (void)(e.rtcp ? transport_->sendRtcp(e.bytes) : transport_->sendRtp(e.bytes));
          } else if constexpr (std::is_same_v<T, MediaData>) {
            uint32_t rate = 0;
            if (const auto* s = section(e.mid))
              for (const auto& c : s->negotiated)
                if (c.payloadType == e.frame.payloadType) rate = c.clockRate;
            out_.emplace_back(RtcEvent{rtc_event::MediaData{e.mid, e.kind, e.frame.payloadType, e.frame.rtpTimestamp,
                                                            rate, e.frame.keyframe, e.frame.contiguous, e.frame.arrival,
                                                            std::move(e.frame.data)}});
          } else {
            out_.emplace_back(RtcEvent{rtc_event::KeyframeRequest{e.mid, e.kind}});
          }
        },
        *o);
  }
}

void Rtc::pumpSctp() {
  if (!sctp_) return;
  while (true) {
    auto o = sctp_->pollOutput();
    if (auto* t = std::get_if<sctp::Transmit>(&o)) {
      if (transport_->isConnected()) (void)transport_->sendApplicationData(t->packet);
      continue;
    }
    auto* ev = std::get_if<sctp::Event>(&o);
    if (!ev) return;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, sctp::Connected>) {
            for (const auto& label : channelsToOpen_) (void)sctp_->openChannel(now_, label);
            channelsToOpen_.clear();
          } else if constexpr (std::is_same_v<T, sctp::ChannelOpen>) {
            openChannels_.insert(e.id);
            out_.emplace_back(RtcEvent{rtc_event::ChannelOpen{e.id, e.label}});
          } else if constexpr (std::is_same_v<T, sctp::ChannelData>) {
            out_.emplace_back(RtcEvent{rtc_event::ChannelData{e.id, e.binary, std::move(e.bytes)}});
          } else if constexpr (std::is_same_v<T, sctp::ChannelClosed>) {
            openChannels_.erase(e.id);
            out_.emplace_back(RtcEvent{rtc_event::ChannelClose{e.id}});
          } else if constexpr (std::is_same_v<T, sctp::AssociationFailed>) {
            out_.emplace_back(RtcError{RtcErrorKind::Sctp, e.reason});
          }
        },
        *ev);
  }
}

void Rtc::pump() {
  // Each layer may hand the others work (media and SCTP send through the transport, the
  // transport delivers to both); go round until all are quiet.
  for (int round = 0; round < 16; ++round) {
    const size_t before = out_.size();
    pumpTransport();
    pumpMedia();
    pumpSctp();
    pumpTransport();
    if (out_.size() == before) {
      // A last pass in case a layer produced work without output of its own.
      pumpMedia();
      pumpSctp();
      if (out_.size() == before) break;
    }
  }
}

std::expected<RtcOutput, RtcError> Rtc::pollOutput() {
  return guarded([&]() -> std::expected<RtcOutput, RtcError> {
    if (disconnected_) return RtcOutput{RtcTimeout{now_ + 3600 * kNanosPerSecond}};
    pump();
    if (!out_.empty()) {
      Queued q = std::move(out_.front());
      out_.pop_front();
      if (auto* d = std::get_if<Datagram>(&q)) return RtcOutput{RtcTransmit{std::move(*d)}};
      if (auto* e = std::get_if<RtcEvent>(&q)) return RtcOutput{std::move(*e)};
      return std::unexpected(std::get<RtcError>(std::move(q)));
    }
    Instant next = now_ + kIdleWake;
    if (!closed_) {
      if (auto t = transport_->pollOutput(); auto* to = std::get_if<TransportTimeout>(&t))
        next = std::min(next, to->at);
      if (auto t = media_->nextTimeout()) next = std::min(next, *t);
      if (sctp_)
        if (auto t = sctp_->pollOutput(); auto* to = std::get_if<sctp::Timeout>(&t)) next = std::min(next, to->at);
    }
    return RtcOutput{RtcTimeout{std::max(next, now_)}};
  });
}

// --- media and channels -----------------------------------------------------------------------

std::optional<Writer> Rtc::writer(const Mid& mid) {
  if (disconnected_ || closed_) return std::nullopt;
  const auto* s = section(mid);
  if (!s || !negotiated_ || s->rejected) return std::nullopt;
  return Writer(this, mid);
}

std::expected<void, RtcError> Rtc::writeMedia(const Mid& mid, uint8_t pt, Instant networkInstant, MediaTime time,
                                              std::span<const uint8_t> bytes) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    auto w = media_->writer(mid);
    if (!w) return std::unexpected(RtcError{RtcErrorKind::Media, std::string(describe(MediaError::UnknownMid))});
    now_ = std::max(now_, networkInstant);
    if (auto r = w->write(pt, networkInstant, time, bytes); !r)
      return std::unexpected(RtcError{RtcErrorKind::Media, std::string(describe(r.error()))});
    pump();
    return {};
  });
}

std::expected<void, RtcError> Rtc::requestKeyframe(const Mid& mid, KeyframeRequestKind kind) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    auto w = media_->writer(mid);
    if (!w) return std::unexpected(RtcError{RtcErrorKind::Media, std::string(describe(MediaError::UnknownMid))});
    if (auto r = w->requestKeyframe(kind); !r)
      return std::unexpected(RtcError{RtcErrorKind::Media, std::string(describe(r.error()))});
    pump();
    return {};
  });
}

bool Rtc::hasChannel(ChannelId id) const {
  return sctp_ && !disconnected_ && !closed_ && sctp_->hasChannel(id);
}

std::expected<bool, RtcError> Rtc::channelWrite(ChannelId id, std::span<const uint8_t> bytes) {
  return guarded([&]() -> std::expected<bool, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    if (!sctp_) return std::unexpected(RtcError{RtcErrorKind::Channel, "no data channel was negotiated"});
    auto r = sctp_->send(now_, id, bytes);
    if (!r) return std::unexpected(RtcError{RtcErrorKind::Channel, describe(r.error())});
    pump();
    return *r;
  });
}

std::expected<void, RtcError> Rtc::closeChannel(ChannelId id) {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    if (!sctp_) return std::unexpected(RtcError{RtcErrorKind::Channel, "no data channel was negotiated"});
    if (auto r = sctp_->closeChannel(now_, id); !r)
      return std::unexpected(RtcError{RtcErrorKind::Channel, describe(r.error())});
    pump();
    return {};
  });
}

std::expected<void, RtcError> Rtc::close() {
  return guarded([&]() -> std::expected<void, RtcError> {
    if (disconnected_ || closed_) return std::unexpected(RtcError{RtcErrorKind::Closed, {}});
    // The channels' resets go out ahead of DTLS close_notify, so the remote learns of both.
    if (sctp_) {
      for (ChannelId id : openChannels_) (void)sctp_->closeChannel(now_, id);
      pump();
    }
    transport_->close();
    pumpTransport();
    closed_ = true;
    out_.emplace_back(RtcEvent{rtc_event::Closed{}});
    return {};
  });
}

void Rtc::disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  out_.clear();
  try {
    transport_->close();
  } catch (...) {
  }
}

bool Rtc::isAlive() const {
  return !disconnected_ && !closed_ && transport_->isAlive();
}

bool Rtc::isConnected() const {
  return connected_ && isAlive();
}

}  // namespace talpontiq::rtc
