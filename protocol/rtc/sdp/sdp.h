#pragma once
// Session descriptions as WebRTC peers exchange them in offers and answers: one bundled
// transport (ICE credentials, DTLS fingerprint and setup role), RTP media sections with their
// codecs, feedback and sources, and the data channel's SCTP section. The parser takes what
// remote peers send (it keeps what the engine needs and skips the rest); the writer gives the
// text the engine sends.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace talpontiq::rtc::sdp {

inline constexpr size_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxMediaSections = 32;
inline constexpr size_t kMaxFormatsPerSection = 128;
inline constexpr size_t kMaxCandidatesPerSection = 64;
inline constexpr size_t kMaxSsrcsPerSection = 64;

enum class MediaType : uint8_t { Audio, Video, Application };
enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
enum class Setup : uint8_t { ActPass, Active, Passive };

std::string_view toString(MediaType t);
std::string_view toString(Direction d);
std::string_view toString(Setup s);
// The direction the other side sees: sendonly becomes recvonly and the reverse.
Direction reverse(Direction d);

inline constexpr std::string_view kRtpProfile = "UDP/TLS/RTP/SAVPF";
inline constexpr std::string_view kSctpProfile = "UDP/DTLS/SCTP";
inline constexpr std::string_view kDataChannelFormat = "webrtc-datachannel";

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::vector<uint8_t> bytes;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport;  // "udp" (any case on the wire; kept lower case)
  uint32_t priority = 0;
  std::string address;  // an IP literal, or a name the engine will not resolve
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One payload type of an RTP section: its rtpmap, fmtp and rtcp-fb lines.
struct RtpFormat {
  uint8_t payloadType = 0;
  std::string encoding;  // as written, e.g. "H264", "opus", "rtx"
  uint32_t clockRate = 0;
  uint16_t channels = 0;              // 0 when the rtpmap names none
  std::string parameters;             // the fmtp value, verbatim
  std::vector<std::string> feedback;  // "nack", "nack pli", "ccm fir", ...
  friend bool operator==(const RtpFormat&, const RtpFormat&) = default;
};

struct SsrcGroup {
  std::string semantics;  // "FID" pairs a source with its retransmission source
  std::vector<uint32_t> ssrcs;
  friend bool operator==(const SsrcGroup&, const SsrcGroup&) = default;
};

struct Ssrc {
  uint32_t ssrc = 0;
  std::string cname;
  friend bool operator==(const Ssrc&, const Ssrc&) = default;
};

struct MediaSection {
  MediaType type = MediaType::Video;
  uint16_t port = 9;
  std::string protocol{kRtpProfile};
  std::vector<std::string> formats;  // the m-line's format tokens
  std::string mid;
  std::optional<Direction> direction;
  bool rtcpMux = false;
  // Transport attributes; when absent here they are taken from the session level.
  std::optional<std::string> iceUfrag;
  std::optional<std::string> icePwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<Candidate> candidates;
  bool endOfCandidates = false;
  // RTP sections.
  std::vector<RtpFormat> rtpFormats;  // in m-line order
  std::vector<Ssrc> ssrcs;
  std::vector<SsrcGroup> ssrcGroups;
  // The data channel's section.
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;

  const RtpFormat* format(uint8_t payloadType) const;
  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct SessionDescription {
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 0;
  std::vector<std::string> bundle;  // mids of the BUNDLE group, empty without one
  bool iceLite = false;
  std::optional<std::string> iceUfrag;
  std::optional<std::string> icePwd;
  std::vector<Fingerprint> fingerprints;
  std::optional<Setup> setup;
  std::vector<MediaSection> media;

  // A section's transport attributes, falling back to the session level.
  std::optional<std::string> ufragOf(const MediaSection& m) const { return m.iceUfrag ? m.iceUfrag : iceUfrag; }
  std::optional<std::string> pwdOf(const MediaSection& m) const { return m.icePwd ? m.icePwd : icePwd; }
  std::optional<Setup> setupOf(const MediaSection& m) const { return m.setup ? m.setup : setup; }
  const std::vector<Fingerprint>& fingerprintsOf(const MediaSection& m) const {
    return m.fingerprints.empty() ? fingerprints : m.fingerprints;
  }
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

enum class ParseErrorKind : uint8_t {
  TooLarge,
  BadCharacter,
  BadLine,
  BadVersion,
  BadMediaLine,
  BadAttribute,
  TooMany,
};

struct ParseError {
  ParseErrorKind kind;
  size_t line = 0;  // 1-based; 0 for the text as a whole
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::string describe(const ParseError& e);
std::ostream& operator<<(std::ostream& os, const ParseError& e);

// Lines may end in CR LF or a bare LF. Attributes the engine does not use are skipped, but
// the ones it does use must be well formed.
std::expected<SessionDescription, ParseError> parse(std::string_view text);

// CR LF line ends; the transport attributes are written in every section.
std::string write(const SessionDescription& description);

}  // namespace talpontiq::rtc::sdp
