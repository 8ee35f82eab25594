#include "protocol/session/sdp_checker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <variant>

namespace talpontiq::session::sdp {
namespace {

// 32 colon-separated pairs: 00:01:...:1F (upper-case hex digits).
std::string pairs(int count = 32, int first = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", first + i);
  }
  return out;
}

Sha256 fp_bytes(int first = 0) {
  Sha256 fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(first + static_cast<int>(i));
  return fp;
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (const auto l : ls) {
    out += l;
    out += "\r\n";
  }
  return out;
}

const std::string kFp = "a=fingerprint:sha-256 " + pairs();

// A typical offer: session-level fingerprint, one audio and one video section, a data channel.
std::string typical() {
  return lines({"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1 2", kFp,
                "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:0", "a=sendrecv",
                "a=rtpmap:111 opus/48000/2", "m=video 9 UDP/TLS/RTP/SAVPF 102 103", "a=mid:1", "a=sendonly",
                "a=rtpmap:102 H264/90000", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:2",
                "a=sctp-port:5000"});
}

TEST(SdpChecker, SummarizesTypicalOffer) {
  const auto s = summarize(typical());
  ASSERT_TRUE(s.has_value()) << describe(s.error());
  EXPECT_EQ(s->fingerprints, std::vector<Sha256>{fp_bytes()});
  EXPECT_EQ(s->sections,
            (std::vector<Section>{{MediaKind::Audio, Direction::SendRecv}, {MediaKind::Video, Direction::SendOnly}}));
  EXPECT_TRUE(s->data_channel);
}

TEST(SdpChecker, ProblemTexts) {
  const std::pair<Problem, std::string_view> texts[] = {
      {Problem::TooLarge, "sdp is too large"},
      {Problem::NotPrintable, "sdp is not printable ascii with CRLF line ends"},
      {Problem::BadLine, "malformed sdp line"},
      {Problem::BadMediaLine, "unsupported, repeated or malformed m-line"},
      {Problem::RepeatedDirection, "repeated direction attribute"},
      {Problem::NoFingerprint, "no fingerprint attribute"},
      {Problem::WrongHash, "fingerprint is not sha-256"},
      {Problem::BadFingerprint, "malformed fingerprint"},
  };
  for (const auto& [p, text] : texts) EXPECT_EQ(describe(p), text);
}

TEST(SdpChecker, SizeLimit) {
  // Pad with an ignored line so the text stays valid at exactly the limit.
  std::string base = lines({"v=0", kFp});
  const std::string pad_head = "x=";
  const size_t pad = kMaxSdpBytes - base.size() - pad_head.size() - 2;
  const std::string exact = base + pad_head + std::string(pad, 'p') + "\r\n";
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_TRUE(summarize(exact).has_value());
  EXPECT_EQ(summarize(exact + "\r\n").error(), Problem::TooLarge);
}

struct Case {
  std::string name;
  std::string text;
  std::optional<Problem> problem;  // none: accepted
};

TEST(SdpChecker, WholeTextAndLineCases) {
  const Case cases[] = {
      {"tab", lines({"v=0", "s=\t", kFp}), Problem::NotPrintable},
      {"high byte", lines({"v=0", "s=\x80", kFp}), Problem::NotPrintable},
      {"nul", lines({"v=0", kFp}) + std::string(1, '\0') + "\r\n", Problem::NotPrintable},
      {"del", lines({"v=0", "s=\x7f", kFp}), Problem::NotPrintable},
      {"no final crlf", lines({"v=0"}) + kFp, Problem::BadLine},
      {"final bare lf", lines({"v=0"}) + kFp + "\n", Problem::BadLine},
      {"empty", "", Problem::BadLine},
      {"one byte", "v", Problem::BadLine},
      {"only crlf", "\r\n", Problem::BadLine},
      {"bare lf between lines", "v=0\n" + kFp + "\r\n", Problem::BadLine},
      {"bare cr between lines", "v=0\r" + kFp + "\r\n", Problem::BadLine},
      {"empty line between", lines({"v=0", "", kFp}), Problem::BadLine},
      {"one-character line", lines({"v=0", "s", kFp}), Problem::BadLine},
      {"upper-case type", lines({"V=0", kFp}), Problem::BadLine},
      {"digit type", lines({"1=0", kFp}), Problem::BadLine},
      {"no equals sign", lines({"v:0", kFp}), Problem::BadLine},
      {"empty value accepted", lines({"s=", kFp}), std::nullopt},
      {"unknown types ignored", lines({"z=anything at all", "b=AS:30", kFp}), std::nullopt},
      {"empty attribute ignored", lines({"a=", kFp}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = summarize(c.text);
    if (c.problem) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.problem) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
    }
  }
}

TEST(SdpChecker, FingerprintCases) {
  const Case cases[] = {
      {"upper-case name", lines({"a=FINGERPRINT:sha-256 " + pairs()}), std::nullopt},
      {"mixed-case name", lines({"a=FingerPrint:sha-256 " + pairs()}), std::nullopt},
      {"lower-case hex",
       lines({"a=fingerprint:sha-256 " + std::string("ab:cd:ef:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:"
                                                     "dd:ee:ff:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d")}),
       std::nullopt},
      {"hash in capitals", lines({"a=fingerprint:SHA-256 " + pairs()}), Problem::WrongHash},
      {"sha-1", lines({"a=fingerprint:sha-1 " + pairs(20)}), Problem::WrongHash},
      {"empty hash", lines({"a=fingerprint: " + pairs()}), Problem::WrongHash},
      {"nothing after name", lines({"a=fingerprint"}), Problem::BadFingerprint},
      {"no colon", lines({"a=fingerprint sha-256 " + pairs()}), Problem::BadFingerprint},
      {"longer name", lines({"a=fingerprints:sha-256 " + pairs()}), Problem::BadFingerprint},
      {"hash but no space", lines({"a=fingerprint:sha-256"}), Problem::BadFingerprint},
      {"space but no pairs", lines({"a=fingerprint:sha-256 "}), Problem::BadFingerprint},
      {"31 pairs", lines({"a=fingerprint:sha-256 " + pairs(31)}), Problem::BadFingerprint},
      {"33 pairs", lines({"a=fingerprint:sha-256 " + pairs(33)}), Problem::BadFingerprint},
      {"trailing colon", lines({"a=fingerprint:sha-256 " + pairs() + ":"}), Problem::BadFingerprint},
      {"leading colon", lines({"a=fingerprint:sha-256 :" + pairs(31)}), Problem::BadFingerprint},
      {"three digits", lines({"a=fingerprint:sha-256 " + pairs(31) + ":1F0"}), Problem::BadFingerprint},
      {"one digit", lines({"a=fingerprint:sha-256 " + pairs(31) + ":F"}), Problem::BadFingerprint},
      {"not hex", lines({"a=fingerprint:sha-256 " + pairs(31) + ":G0"}), Problem::BadFingerprint},
      {"second space", lines({"a=fingerprint:sha-256 " + pairs() + " x"}), Problem::BadFingerprint},
      {"x-fingerprint", lines({"a=x-fingerprint:sha-256 " + pairs()}), Problem::BadLine},
      {"word inside a value", lines({"a=tls-id:FINGERprint", kFp}), Problem::BadLine},
      {"no fingerprint", lines({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111"}), Problem::NoFingerprint},
      {"other line types mentioning it", lines({"s=fingerprint", kFp}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = summarize(c.text);
    if (c.problem) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.problem) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
    }
  }
}

TEST(SdpChecker, FingerprintsCollectedInOrderWherevertheyStand) {
  const auto s = summarize(lines({"v=0", "a=fingerprint:sha-256 " + pairs(32, 0x40), "m=video 9 UDP/TLS/RTP/SAVPF 102",
                                  "a=fingerprint:sha-256 " + pairs(32, 0x10)}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fingerprints, (std::vector<Sha256>{fp_bytes(0x40), fp_bytes(0x10)}));
}

TEST(SdpChecker, MediaLineCases) {
  const Case cases[] = {
      {"video 102 103", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF 102 103"}), std::nullopt},
      {"leading zeros", lines({kFp, "m=audio 00009 UDP/TLS/RTP/SAVPF 0127 000"}), std::nullopt},
      {"port 0 and 65535", lines({kFp, "m=audio 0 UDP/TLS/RTP/SAVPF 1", "m=video 65535 UDP/TLS/RTP/SAVPF 1"}),
       std::nullopt},
      {"format 128", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF 102 128"}), Problem::BadMediaLine},
      {"huge format", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF 99999999999999999999"}), Problem::BadMediaLine},
      {"no format", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF"}), Problem::BadMediaLine},
      {"trailing space", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF 102 "}), Problem::BadMediaLine},
      {"non-digit format", lines({kFp, "m=video 9 UDP/TLS/RTP/SAVPF 10a"}), Problem::BadMediaLine},
      {"port 65536", lines({kFp, "m=video 65536 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"huge port", lines({kFp, "m=video 99999999999999999999 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"port with range", lines({kFp, "m=video 9/2 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"empty port", lines({kFp, "m=video  UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"plain RTP profile", lines({kFp, "m=video 9 RTP/AVP 102"}), Problem::BadMediaLine},
      {"protocol case", lines({kFp, "m=video 9 udp/tls/rtp/savpf 102"}), Problem::BadMediaLine},
      {"two spaces after media", lines({kFp, "m=video  9 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"two tokens", lines({kFp, "m=video 9"}), Problem::BadMediaLine},
      {"empty m-line", lines({kFp, "m="}), Problem::BadMediaLine},
      {"media in capitals", lines({kFp, "m=VIDEO 9 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"text media", lines({kFp, "m=text 9 UDP/TLS/RTP/SAVPF 102"}), Problem::BadMediaLine},
      {"application once", lines({kFp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}), std::nullopt},
      {"application twice",
       lines({kFp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"}),
       Problem::BadMediaLine},
      {"application 5000", lines({kFp, "m=application 9 UDP/DTLS/SCTP 5000"}), Problem::BadMediaLine},
      {"application two formats", lines({kFp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel webrtc-datachannel"}),
       Problem::BadMediaLine},
      {"application no format", lines({kFp, "m=application 9 UDP/DTLS/SCTP"}), Problem::BadMediaLine},
      {"application old protocol", lines({kFp, "m=application 9 DTLS/SCTP webrtc-datachannel"}), Problem::BadMediaLine},
      {"application bad port", lines({kFp, "m=application x UDP/DTLS/SCTP webrtc-datachannel"}), Problem::BadMediaLine},
      {"four sections",
       lines({kFp, "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=video 9 UDP/TLS/RTP/SAVPF 102",
              "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=video 9 UDP/TLS/RTP/SAVPF 102"}),
       std::nullopt},
      {"five sections",
       lines({kFp, "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=video 9 UDP/TLS/RTP/SAVPF 102",
              "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=video 9 UDP/TLS/RTP/SAVPF 102", "m=video 9 UDP/TLS/RTP/SAVPF 102"}),
       Problem::BadMediaLine},
  };
  for (const auto& c : cases) {
    const auto got = summarize(c.text);
    if (c.problem) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.problem) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
    }
  }
}

TEST(SdpChecker, DirectionAttributes) {
  struct DirCase {
    std::string name;
    std::string text;
    std::variant<Problem, std::vector<Section>> want;
  };
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
  const DirCase cases[] = {
      {"none", lines({kFp, video}), std::vector<Section>{{MediaKind::Video, std::nullopt}}},
      {"each word", lines({kFp, video, "a=sendrecv", audio, "a=sendonly", video, "a=recvonly", audio, "a=inactive"}),
       std::vector<Section>{{MediaKind::Video, Direction::SendRecv},
                            {MediaKind::Audio, Direction::SendOnly},
                            {MediaKind::Video, Direction::RecvOnly},
                            {MediaKind::Audio, Direction::Inactive}}},
      {"repeated in one section", lines({kFp, video, "a=sendonly", "a=sendonly"}), Problem::RepeatedDirection},
      {"two different in one section", lines({kFp, video, "a=sendonly", "a=inactive"}), Problem::RepeatedDirection},
      {"before first m-line ignored", lines({"a=sendonly", kFp, video, "a=recvonly"}),
       std::vector<Section>{{MediaKind::Video, Direction::RecvOnly}}},
      {"after application ignored", lines({kFp, video, "a=recvonly", app, "a=sendonly", "a=sendonly"}),
       std::vector<Section>{{MediaKind::Video, Direction::RecvOnly}}},
      {"section after application takes it", lines({kFp, app, "a=sendonly", audio, "a=recvonly"}),
       std::vector<Section>{{MediaKind::Audio, Direction::RecvOnly}}},
      {"upper case ignored", lines({kFp, video, "a=SENDONLY", "a=sendonly"}),
       std::vector<Section>{{MediaKind::Video, Direction::SendOnly}}},
      {"with a value ignored", lines({kFp, video, "a=sendonly:x", "a=sendonly"}),
       std::vector<Section>{{MediaKind::Video, Direction::SendOnly}}},
  };
  for (const auto& c : cases) {
    const auto got = summarize(c.text);
    if (const auto* p = std::get_if<Problem>(&c.want)) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *p) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(got->sections, std::get<std::vector<Section>>(c.want)) << c.name;
    }
  }
}

TEST(SdpChecker, FirstProblemWins) {
  // A bad m-line before a bad fingerprint reports the m-line.
  EXPECT_EQ(summarize(lines({"m=x", "a=fingerprint:sha-1 00"})).error(), Problem::BadMediaLine);
  EXPECT_EQ(summarize(lines({"a=fingerprint:sha-1 00", "m=x"})).error(), Problem::WrongHash);
  // Whole-text checks come before any line is looked at.
  EXPECT_EQ(summarize(lines({"m=x"}) + "\t").error(), Problem::NotPrintable);
}

}  // namespace
}  // namespace talpontiq::session::sdp
