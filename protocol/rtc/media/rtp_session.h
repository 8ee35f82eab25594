#pragma once
// The media layer of one WebRTC connection: every RTP and RTCP packet of every media id, on one
// bundled transport with rtcp-mux. Sans-I/O: the caller hands in received packets and instants,
// and polls for packets to send, received frames and keyframe requests.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/rtc/media/media_types.h"
#include "protocol/rtc/media/receive_buffer.h"
#include "protocol/rtc/media/rtp_packet.h"

namespace talpontiq::rtc {

struct CodecConfig {
  uint8_t payloadType = 0;
  Codec codec = Codec::H264;
  uint32_t clockRate = 90000;
  std::optional<uint8_t> rtxPayloadType;  // retransmission (RFC 4588) for this codec
};

struct SendParameters {
  uint32_t ssrc = 0;
  std::optional<uint32_t> rtxSsrc;
  uint16_t firstSequence = 0;
  uint16_t firstRtxSequence = 0;
  uint32_t timestampOffset = 0;  // added to every RTP timestamp of the media
};

// Remote sources left unset are learnt from the first packet whose payload type only this media takes.
struct ReceiveParameters {
  std::optional<uint32_t> ssrc;
  std::optional<uint32_t> rtxSsrc;
};

struct TrackConfig {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  std::vector<CodecConfig> codecs;
  std::optional<SendParameters> send;
  std::optional<ReceiveParameters> receive;
};

struct RtpSessionConfig {
  size_t audioReorderWindow = 15;
  size_t videoReorderWindow = 30;  // raised to the packets of the largest frame accepted
  int64_t audioMaxWaitNanos = 1 * kNanosPerSecond;
  int64_t videoMaxWaitNanos = 2 * kNanosPerSecond;
  // The largest received access unit, as rebuilt with four-byte start codes.
  size_t maxReceiveFrameBytes = kMaxFrameBytes;
  size_t maxPacketSize = 1200;  // a whole RTP packet, before SRTP adds its tag
  uint32_t reportSsrc = 1;      // our RTCP sender when a report or request has no sending media
  std::string cname = "talpontiq";
  int64_t reportIntervalNanos = 1 * kNanosPerSecond;
  size_t sendHistoryPackets = 2048;
  int64_t sendHistoryNanos = 2 * kNanosPerSecond;
};

enum class KeyframeRequestKind : uint8_t { Pli, Fir };

struct TransmitPacket {
  std::vector<uint8_t> bytes;
  bool rtcp = false;
};

struct MediaData {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  ReceivedFrame frame;
};

// The remote asked for a keyframe of one of our sending video media.
struct KeyframeRequest {
  std::string mid;
  KeyframeRequestKind kind = KeyframeRequestKind::Pli;
};

using MediaOutput = std::variant<TransmitPacket, MediaData, KeyframeRequest>;

enum class PacketResult : uint8_t { Accepted, Unparseable, UnknownSource, UnknownPayloadType, Empty };

struct TrackStats {
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t retransmitted = 0;
  uint64_t packetsReceived = 0;
  uint64_t retransmissionsReceived = 0;
  uint64_t nacksSent = 0;  // sequence numbers asked for
  uint64_t keyframeRequestsSent = 0;
  uint64_t framesDelivered = 0;
  uint64_t framesGivenUp = 0;
};

class RtpSession;

// Sends on one media id, and asks its remote sender for keyframes.
class MediaWriter {
 public:
  const std::string& mid() const;
  // The media's payload types in the order its codecs were configured (retransmission types left out).
  std::vector<uint8_t> payloadTypes() const;
  // `networkInstant` is when the bytes are handed over; `time` is the media time of the frame.
  std::expected<void, MediaError> write(uint8_t payloadType, Instant networkInstant, MediaTime time,
                                        std::span<const uint8_t> bytes);
  std::expected<void, MediaError> requestKeyframe(KeyframeRequestKind kind = KeyframeRequestKind::Pli);

 private:
  friend class RtpSession;
  MediaWriter(RtpSession* session, size_t track) : session_(session), track_(track) {}
  RtpSession* session_;
  size_t track_;
};

class RtpSession {
 public:
  RtpSession(RtpSessionConfig config, Instant now);
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  std::expected<void, MediaError> addTrack(TrackConfig config);
  std::optional<MediaWriter> writer(std::string_view mid);

  // One received datagram of the bundle, RTP or RTCP.
  PacketResult handlePacket(Instant now, std::span<const uint8_t> bytes);
  PacketResult handleRtp(Instant now, std::span<const uint8_t> bytes);
  PacketResult handleRtcp(Instant now, std::span<const uint8_t> bytes);
  void handleTimeout(Instant now);
  std::optional<Instant> nextTimeout() const;
  std::optional<MediaOutput> pollOutput();

  std::optional<TrackStats> stats(std::string_view mid) const;
  std::optional<int64_t> roundTripNanos() const { return rtt_; }

 private:
  friend class MediaWriter;
  struct Track;
  struct Route {
    size_t track;
    bool rtx;
  };

  std::expected<void, MediaError> write(size_t track, uint8_t pt, Instant networkInstant, MediaTime time,
                                        std::span<const uint8_t> bytes);
  std::expected<void, MediaError> requestKeyframe(size_t track, KeyframeRequestKind kind);
  std::optional<Route> route(uint32_t ssrc, uint8_t pt);
  void takeFrames(Track& t);
  void sendReports(Instant now);
  void sendNacks(Instant now);
  void retransmit(Track& t, Instant now, std::span<const uint16_t> lost);
  void feedbackCompound(Track& t, std::vector<uint8_t>& out) const;
  uint32_t rtcpSender(const Track& t) const;
  int64_t nackRetryNanos() const;

  RtpSessionConfig config_;
  std::vector<std::unique_ptr<Track>> tracks_;
  std::unordered_map<uint32_t, Route> remote_;
  std::deque<MediaOutput> out_;
  Instant nextReport_;
  std::optional<int64_t> rtt_;
};

}  // namespace talpontiq::rtc
