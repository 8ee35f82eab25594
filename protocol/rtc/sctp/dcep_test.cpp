#include "protocol/rtc/sctp/dcep.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc::sctp {
namespace {

TEST(Dcep, OpenAndAckRoundTrip) {
  DcepOpen open{kChannelReliable, 256, 0, "pontiq", "proto"};
  const auto bytes = encodeDcep(open);
  const std::vector<uint8_t> expected = {0x03, 0x00, 0x01, 0x00, 0,   0,   0,   0,   0,   6,   0,  5,
                                         'p',  'o',  'n',  't',  'i', 'q', 'p', 'r', 'o', 't', 'o'};
  EXPECT_EQ(bytes, expected);
  auto back = decodeDcep(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<DcepOpen>(*back), open);
  EXPECT_EQ(encodeDcep(DcepAck{}), std::vector<uint8_t>{0x02});
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*decodeDcep(std::vector<uint8_t>{0x02})));
}

TEST(Dcep, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"unknown type", {0x04}},
      {"ack with a tail", {0x02, 0x00}},
      {"open header cut", {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0}},
      {"label longer than the message", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'}},
      {"trailing bytes", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'}},
      {"unknown channel type", {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeDcep(c.bytes)) << c.what;

  std::vector<uint8_t> longLabel = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x04, 0x01, 0, 0};
  longLabel.resize(12 + 1025, 'x');
  EXPECT_FALSE(decodeDcep(longLabel)) << "label above the limit";
}

}  // namespace
}  // namespace talpontiq::rtc::sctp
