#include "protocol/rtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace talpontiq::rtc::sdp {
namespace {

std::string crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An answer shaped like the ones independent WebRTC stacks write: session-level fingerprint,
// several attributes the engine skips, feedback for every format, sources with an RTX group.
constexpr std::string_view kForeignAnswer = R"(v=0
o=- 3917447116 3917447116 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic:WMS *
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
m=video 50123 UDP/TLS/RTP/SAVPF 102 103
c=IN IP4 127.0.0.1
a=sendonly
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=mid:0
a=msid:stream track
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc-group:FID 1111 2222
a=ssrc:1111 cname:abc-def
a=ssrc:2222 cname:abc-def
a=rtpmap:102 H264/90000
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=rtcp-fb:102 goog-remb
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=candidate:a1b2 1 UDP 2130706431 127.0.0.1 50123 typ host
a=candidate:x 1 udp 2130706431 host.local 50124 typ host generation 0
a=candidate:bad 1 udp notanumber 127.0.0.1 1 typ host
a=end-of-candidates
a=ice-ufrag:Ab12
a=ice-pwd:0123456789abcdefghijkl
a=setup:active
m=application 50123 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 127.0.0.1
a=mid:1
a=sctp-port:5000
a=max-message-size:65536
a=ice-ufrag:Ab12
a=ice-pwd:0123456789abcdefghijkl
a=setup:active
)";

TEST(SdpParse, ReadsWhatTheEngineNeedsFromAForeignAnswer) {
  const auto d = parse(crlf(kForeignAnswer));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->sessionId, 3917447116u);
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1"}));
  EXPECT_FALSE(d->iceLite);
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(d->fingerprints[0].bytes.size(), 32u);
  EXPECT_EQ(d->fingerprints[0].bytes[1], 0x1b);
  ASSERT_EQ(d->media.size(), 2u);

  const auto& v = d->media[0];
  EXPECT_EQ(v.type, MediaType::Video);
  EXPECT_EQ(v.port, 50123);
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, Direction::SendOnly);
  EXPECT_TRUE(v.rtcpMux);
  EXPECT_EQ(v.setup, Setup::Active);
  EXPECT_EQ(d->ufragOf(v), "Ab12");
  EXPECT_EQ(d->fingerprintsOf(v).size(), 1u);
  ASSERT_EQ(v.rtpFormats.size(), 2u);
  EXPECT_EQ(v.rtpFormats[0].encoding, "H264");
  EXPECT_EQ(v.rtpFormats[0].clockRate, 90000u);
  EXPECT_EQ(v.rtpFormats[0].feedback, (std::vector<std::string>{"nack", "nack pli", "goog-remb"}));
  EXPECT_EQ(v.rtpFormats[0].parameters, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028");
  EXPECT_EQ(v.format(103)->parameters, "apt=102");
  ASSERT_EQ(v.ssrcs.size(), 2u);
  EXPECT_EQ(v.ssrcs[0].cname, "abc-def");
  ASSERT_EQ(v.ssrcGroups.size(), 1u);
  EXPECT_EQ(v.ssrcGroups[0].semantics, "FID");
  EXPECT_EQ(v.ssrcGroups[0].ssrcs, (std::vector<uint32_t>{1111, 2222}));
  // The unreadable candidate is skipped; a named one is kept for the engine to ignore.
  ASSERT_EQ(v.candidates.size(), 2u);
  EXPECT_EQ(v.candidates[0], (Candidate{"a1b2", 1, "udp", 2130706431, "127.0.0.1", 50123, "host"}));
  EXPECT_TRUE(v.endOfCandidates);

  const auto& a = d->media[1];
  EXPECT_EQ(a.type, MediaType::Application);
  EXPECT_EQ(a.protocol, kSctpProfile);
  EXPECT_EQ(a.formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(a.sctpPort, 5000);
  EXPECT_EQ(a.maxMessageSize, 65536u);
}

TEST(SdpParse, AcceptsBareLineFeedsAndATrailingBlankLine) {
  const std::string lf(kForeignAnswer);
  const auto a = parse(lf);
  const auto b = parse(crlf(kForeignAnswer) + "\r\n");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

TEST(SdpParse, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string text;
    ParseErrorKind kind;
    size_t line;
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  const Case cases[] = {
      {"empty", "", ParseErrorKind::BadVersion, 0},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n", ParseErrorKind::BadVersion, 1},
      {"tab", head + "s=\t\r\n", ParseErrorKind::BadCharacter, 0},
      {"nul", head + std::string("a=x\0y\r\n", 7), ParseErrorKind::BadCharacter, 0},
      {"too large", head + std::string(kMaxTextBytes, 'a'), ParseErrorKind::TooLarge, 0},
      {"no equals", head + "a:x\r\n", ParseErrorKind::BadLine, 5},
      {"upper-case type", head + "A=x\r\n", ParseErrorKind::BadLine, 5},
      {"blank line inside", head + "\r\nm=audio 9 P 0\r\n", ParseErrorKind::BadLine, 5},
      {"short origin", "v=0\r\no=- 1\r\n", ParseErrorKind::BadLine, 2},
      {"unknown media", head + "m=text 9 RTP/AVP 0\r\n", ParseErrorKind::BadMediaLine, 5},
      {"port too big", head + "m=video 65536 UDP/TLS/RTP/SAVPF 96\r\n", ParseErrorKind::BadMediaLine, 5},
      {"payload type 128", head + "m=video 9 UDP/TLS/RTP/SAVPF 128\r\n", ParseErrorKind::BadMediaLine, 5},
      {"two tokens", head + "m=video 9\r\n", ParseErrorKind::BadMediaLine, 5},
      {"bad fingerprint", head + "a=fingerprint:sha-256 0G:11\r\n", ParseErrorKind::BadAttribute, 5},
      {"fingerprint without hash", head + "a=fingerprint:00:11\r\n", ParseErrorKind::BadAttribute, 5},
      {"fingerprint trailing colon", head + "a=fingerprint:sha-256 00:11:\r\n", ParseErrorKind::BadAttribute, 5},
      {"ufrag with space", head + "a=ice-ufrag:a b\r\n", ParseErrorKind::BadAttribute, 5},
      {"empty mid", head + video + "a=mid:\r\n", ParseErrorKind::BadAttribute, 6},
      {"rtpmap without rate", head + video + "a=rtpmap:96 H264\r\n", ParseErrorKind::BadAttribute, 6},
      {"rtpmap bad channels", head + video + "a=rtpmap:96 opus/48000/x\r\n", ParseErrorKind::BadAttribute, 6},
      {"fmtp payload type 300", head + video + "a=fmtp:300 x=1\r\n", ParseErrorKind::BadAttribute, 6},
      {"ssrc not a number", head + video + "a=ssrc:abc cname:x\r\n", ParseErrorKind::BadAttribute, 6},
      {"ssrc over 32 bits", head + video + "a=ssrc:4294967296 cname:x\r\n", ParseErrorKind::BadAttribute, 6},
      {"sctp-port not a number", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:x\r\n",
       ParseErrorKind::BadAttribute, 6},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (ParseError{c.kind, c.line})) << c.name << ": " << r.error();
  }
}

TEST(SdpParse, BoundsWhatOneTextMayHold) {
  std::string text = "v=0\r\n";
  for (size_t i = 0; i <= kMaxMediaSections; ++i) text += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  const auto r = parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ParseErrorKind::TooMany);

  std::string many = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  for (size_t i = 0; i <= kMaxCandidatesPerSection; ++i) many += "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n";
  EXPECT_EQ(parse(many).error().kind, ParseErrorKind::TooMany);
}

TEST(SdpParse, WildcardFeedbackAppliesToEveryFormat) {
  const auto d = parse("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtcp-fb:* nack\r\na=rtcp-fb:97 ccm fir\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->media[0].rtpFormats[0].feedback, (std::vector<std::string>{"nack"}));
  EXPECT_EQ(d->media[0].rtpFormats[1].feedback, (std::vector<std::string>{"nack", "ccm fir"}));
}

SessionDescription sample() {
  SessionDescription d;
  d.sessionId = 42;
  d.sessionVersion = 2;
  d.bundle = {"0", "1"};
  d.iceLite = true;
  MediaSection v;
  v.type = MediaType::Video;
  v.formats = {"102", "103"};
  v.mid = "0";
  v.direction = Direction::RecvOnly;
  v.rtcpMux = true;
  v.iceUfrag = "uf";
  v.icePwd = "passwordpasswordpassword";
  v.fingerprints = {{"sha-256", std::vector<uint8_t>(32, 0xab)}};
  v.setup = Setup::ActPass;
  v.rtpFormats = {{102, "H264", 90000, 0, "packetization-mode=1", {"nack", "nack pli", "ccm fir"}},
                  {103, "rtx", 90000, 0, "apt=102", {}}};
  v.ssrcGroups = {{"FID", {7, 8}}};
  v.ssrcs = {{7, "c"}, {8, "c"}};
  v.candidates = {{"1", 1, "udp", 2130706431, "127.0.0.1", 4000, "host"}};
  v.endOfCandidates = true;
  MediaSection a = v;
  a.type = MediaType::Application;
  a.protocol = std::string(kSctpProfile);
  a.formats = {std::string(kDataChannelFormat)};
  a.mid = "1";
  a.direction.reset();
  a.rtcpMux = false;
  a.rtpFormats.clear();
  a.ssrcGroups.clear();
  a.ssrcs.clear();
  a.sctpPort = 5000;
  a.maxMessageSize = 262144;
  d.media = {v, a};
  return d;
}

TEST(SdpWrite, RoundTripsThroughTheParser) {
  const auto d = sample();
  const std::string text = write(d);
  EXPECT_EQ(text.substr(0, 5), "v=0\r\n");
  EXPECT_NE(text.find("a=ice-lite\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  const auto back = parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
}

TEST(SdpWrite, RepeatsSessionLevelTransportInEachSection) {
  auto d = sample();
  for (auto& m : d.media) {
    m.fingerprints.clear();
    m.iceUfrag.reset();
  }
  d.fingerprints = {{"sha-256", std::vector<uint8_t>(32, 1)}};
  d.iceUfrag = "top";
  const auto back = parse(write(d));
  ASSERT_TRUE(back);
  for (const auto& m : back->media) {
    EXPECT_EQ(m.iceUfrag, "top");
    EXPECT_EQ(m.fingerprints, d.fingerprints);
  }
}

}  // namespace
}  // namespace talpontiq::rtc::sdp
