#pragma once
// The WebRTC engine: one bundled connection (ICE, DTLS-SRTP, RTP media, SCTP data channels)
// negotiated by SDP offer and answer. Sans-I/O: every call takes the caller's instant; the
// caller feeds received datagrams and timeouts and polls for datagrams to send, events and the
// next instant to wake the engine. No call throws: a fault inside a layer comes back as an
// `RtcError` of kind Internal.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/rtc/media/media_types.h"
#include "protocol/rtc/media/rtp_session.h"
#include "protocol/rtc/sctp/association.h"
#include "protocol/rtc/sdp/sdp.h"
#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc {

using Mid = std::string;
using ChannelId = sctp::ChannelId;
using sdp::Direction;

// One codec the engine may negotiate, in the order of preference it is configured in.
struct PayloadParams {
  uint8_t payloadType = 0;
  std::optional<uint8_t> rtxPayloadType;
  Codec codec = Codec::H264;
  uint32_t clockRate = 90000;
  uint16_t channels = 0;         // audio only
  std::string formatParameters;  // the fmtp line, as announced
  friend bool operator==(const PayloadParams&, const PayloadParams&) = default;
};

MediaKind kindOf(Codec c);
// H.264 in packetization mode 1 with the given profile-level-id.
PayloadParams h264Codec(uint8_t payloadType, std::optional<uint8_t> rtx, std::string_view profileLevelId);
PayloadParams opusCodec(uint8_t payloadType, std::string_view formatParameters);

struct RtcConfig {
  bool iceLite = false;
  bool fingerprintVerification = true;
  // Packets held back for reordering per received track, and the longest wait for the missing
  // packets of a frame before it is given up. A video window is never smaller than the packets
  // of the largest frame accepted (maxReceiveFrameBytes).
  size_t audioReorderWindow = 15;
  size_t videoReorderWindow = 30;
  int64_t audioMaxWaitNanos = 1 * kNanosPerSecond;
  int64_t videoMaxWaitNanos = 2 * kNanosPerSecond;
  // The largest received frame, counted as rebuilt with four-byte start codes: a unit the sender
  // accepted can grow by a byte per NAL unit, so a caller with its own limit sets this above it.
  size_t maxReceiveFrameBytes = kMaxFrameBytes;
  std::vector<PayloadParams> codecs = defaultCodecs();
  size_t maxMessageSize = 262144;      // the largest data-channel message we accept
  size_t channelSendBuffer = 1 << 20;  // bytes queued on the data channels before a write is refused
  IceTimings iceTimings;
  DtlsTimings dtlsTimings;
  RandomSource random;  // the system's when empty

  static std::vector<PayloadParams> defaultCodecs();
  void clearCodecs() { codecs.clear(); }
  void addCodec(PayloadParams p) { codecs.push_back(std::move(p)); }
};

enum class RtcErrorKind : uint8_t {
  Sdp,          // the remote text is not a readable session description
  Negotiation,  // the description cannot be applied
  NoPendingOffer,
  Transport,  // ICE or DTLS failed; the engine is no longer alive
  Sctp,       // the data channel's association failed
  Media,
  Channel,
  NotConnected,
  Closed,
  Internal,  // a fault inside a layer
};

struct RtcError {
  RtcErrorKind kind;
  std::string detail;
  friend bool operator==(const RtcError&, const RtcError&) = default;
};
std::string describe(const RtcError& e);
std::ostream& operator<<(std::ostream& os, const RtcError& e);

struct SdpOffer {
  sdp::SessionDescription description;
  static std::expected<SdpOffer, RtcError> fromSdpString(std::string_view text);
  std::string toSdpString() const { return sdp::write(description); }
};

struct SdpAnswer {
  sdp::SessionDescription description;
  static std::expected<SdpAnswer, RtcError> fromSdpString(std::string_view text);
  std::string toSdpString() const { return sdp::write(description); }
};

// The changes an offer proposed, kept by the offerer until the answer is applied.
class PendingOffer {
 public:
  PendingOffer(PendingOffer&&) = default;
  PendingOffer& operator=(PendingOffer&&) = default;

 private:
  friend class Rtc;
  PendingOffer() = default;
  uint64_t id_ = 0;
  sdp::SessionDescription offer_;
};

// What was received on a datagram and where, once the engine has recognised its kind.
struct Input {
  SocketAddress source;
  SocketAddress destination;
  std::span<const uint8_t> contents;
};

namespace rtc_event {
struct Connected {};  // ICE has a path and DTLS-SRTP is up
struct IceConnectionStateChange {
  IceState state;
};
// A media section was negotiated; `direction` is ours.
struct MediaAdded {
  Mid mid;
  MediaKind kind;
  Direction direction;
};
struct MediaData {
  Mid mid;
  MediaKind kind;
  uint8_t payloadType = 0;
  uint32_t rtpTime = 0;  // in the codec's clock
  uint32_t clockRate = 0;
  bool keyframe = false;
  bool contiguous = true;  // nothing was lost since the previous delivered frame
  Instant arrival = 0;
  std::vector<uint8_t> data;
};
struct KeyframeRequest {
  Mid mid;
  KeyframeRequestKind kind;
};
struct ChannelOpen {
  ChannelId id;
  std::string label;
};
struct ChannelData {
  ChannelId id;
  bool binary = true;
  std::vector<uint8_t> data;
};
struct ChannelClose {
  ChannelId id;
};
struct Closed {};  // we closed the connection, or the remote did
}  // namespace rtc_event

using RtcEvent = std::variant<rtc_event::Connected, rtc_event::IceConnectionStateChange, rtc_event::MediaAdded,
                              rtc_event::MediaData, rtc_event::KeyframeRequest, rtc_event::ChannelOpen,
                              rtc_event::ChannelData, rtc_event::ChannelClose, rtc_event::Closed>;

struct RtcTimeout {
  Instant at;
};
struct RtcTransmit {
  Datagram datagram;
};
using RtcOutput = std::variant<RtcTimeout, RtcTransmit, RtcEvent>;

class Rtc;

// Sends on one negotiated media id and asks its remote sender for keyframes. Valid while the
// engine lives; it does not outlive it.
class Writer {
 public:
  const Mid& mid() const { return mid_; }
  // The negotiated codecs, in the engine's configured order.
  const std::vector<PayloadParams>& payloadParams() const;
  // The format parameters the remote announced for a negotiated payload type, as it wrote them
  // (for H.264, the level it can receive).
  std::optional<std::string> remoteFormatParameters(uint8_t payloadType) const;
  std::expected<void, RtcError> write(uint8_t payloadType, Instant networkInstant, MediaTime time,
                                      std::span<const uint8_t> bytes);
  std::expected<void, RtcError> requestKeyframe(KeyframeRequestKind kind = KeyframeRequestKind::Pli);

 private:
  friend class Rtc;
  Writer(Rtc* rtc, Mid mid) : rtc_(rtc), mid_(std::move(mid)) {}
  Rtc* rtc_;
  Mid mid_;
};

class Rtc {
 public:
  static std::expected<std::unique_ptr<Rtc>, RtcError> create(Instant now, RtcConfig config);
  ~Rtc();
  Rtc(const Rtc&) = delete;
  Rtc& operator=(const Rtc&) = delete;

  // A host candidate on UDP. Unspecified, multicast, broadcast and link-local addresses are refused
  // (a CandidateError); a fault inside the transport is an RtcError of kind Internal.
  std::expected<void, std::variant<CandidateError, RtcError>> addLocalCandidate(const SocketAddress& address);

  // Offerer: stage changes, then make the offer for them. Nothing staged, a second negotiation or a
  // closed engine give kind Negotiation; a fault gives kind Internal.
  Mid addMedia(MediaKind kind, Direction direction);
  void addChannel(std::string label);
  std::expected<std::pair<SdpOffer, PendingOffer>, RtcError> createOffer();
  std::expected<void, RtcError> acceptAnswer(PendingOffer pending, const SdpAnswer& answer);
  // Answerer.
  std::expected<SdpAnswer, RtcError> acceptOffer(const SdpOffer& offer);

  const Fingerprint& localFingerprint() const;
  // The certificate the remote must present; taken from the remote description when not set.
  void setRemoteFingerprint(Fingerprint expected);
  // The certificate the remote presented, also after a mismatch.
  std::optional<Fingerprint> remoteFingerprint() const;

  // None when the bytes are neither STUN, DTLS nor (S)RTP/RTCP.
  static std::optional<Input> parseInput(const SocketAddress& source, const SocketAddress& destination,
                                         std::span<const uint8_t> contents);
  // Whether the input is addressed to one of our candidates.
  bool accepts(const Input& input) const;
  std::expected<void, RtcError> handleInput(Instant now, const Input& input);
  std::expected<void, RtcError> handleTimeout(Instant now);
  // Datagrams first, then events, then the next timeout. An error reports a failure once
  // (the transport's, which ends the engine, or the data channel's association).
  std::expected<RtcOutput, RtcError> pollOutput();

  std::optional<Writer> writer(const Mid& mid);
  bool hasChannel(ChannelId id) const;
  // One binary message; false when the channel's send buffer is full.
  std::expected<bool, RtcError> channelWrite(ChannelId id, std::span<const uint8_t> bytes);
  std::expected<void, RtcError> closeChannel(ChannelId id);

  // Closes the channels and DTLS in order; the datagrams that says so are still to be polled.
  std::expected<void, RtcError> close();
  // Stops at once: nothing more is sent or received.
  void disconnect();
  bool isAlive() const;
  bool isConnected() const;

  struct Section;

 private:
  friend class Writer;
  explicit Rtc(RtcConfig config);
  std::expected<void, RtcError> init(Instant now);
  std::expected<void, RtcError> addNegotiatedTracks(const sdp::SessionDescription& remote);
  void pump();
  void pumpTransport();
  void pumpMedia();
  void pumpSctp();
  Section* section(const Mid& mid);
  const Section* section(const Mid& mid) const;
  std::expected<void, RtcError> applyRemote(const sdp::SessionDescription& remote, bool remoteIsOffer);
  std::expected<void, RtcError> startSctp();
  sdp::SessionDescription describeLocal(bool offer) const;
  void writeTransport(sdp::MediaSection& m, bool offer) const;
  uint32_t randomU32();
  std::expected<void, RtcError> writeMedia(const Mid& mid, uint8_t pt, Instant networkInstant, MediaTime time,
                                           std::span<const uint8_t> bytes);
  std::expected<void, RtcError> requestKeyframe(const Mid& mid, KeyframeRequestKind kind);

  using Queued = std::variant<Datagram, RtcEvent, RtcError>;

  RtcConfig config_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<RtpSession> media_;
  std::unique_ptr<sctp::Association> sctp_;
  std::vector<std::unique_ptr<Section>> sections_;
  std::vector<std::pair<Mid, MediaKind>> stagedMedia_;
  std::vector<Direction> stagedDirections_;
  std::vector<std::string> stagedChannels_;
  std::vector<std::string> channelsToOpen_;
  std::optional<Mid> applicationMid_;
  std::optional<uint64_t> pendingOfferId_;
  uint64_t nextOfferId_ = 1;
  uint64_t sessionId_ = 0;
  uint64_t sessionVersion_ = 1;
  unsigned nextMid_ = 0;
  std::optional<DtlsRole> dtlsRole_;
  bool remotePinned_ = false;
  bool negotiated_ = false;
  bool remoteIceLite_ = false;
  size_t remoteMaxMessageSize_ = 65536;
  uint16_t remoteSctpPort_ = 5000;
  std::deque<Queued> out_;
  std::set<ChannelId> openChannels_;
  std::optional<RtcError> failure_;
  Instant now_ = 0;
  bool connected_ = false;
  bool sctpStarted_ = false;
  bool closed_ = false;
  bool disconnected_ = false;
};

}  // namespace talpontiq::rtc
