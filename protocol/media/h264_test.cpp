#include "protocol/media/h264.h"

#include <gtest/gtest.h>

#include <variant>

namespace talpontiq::media::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> units_of(const Bytes& unit) {
  std::vector<Bytes> out;
  NalUnits it(unit);
  while (const auto nal = it.next()) out.emplace_back(nal->begin(), nal->end());
  EXPECT_FALSE(it.next().has_value());  // stays ended
  return out;
}

struct IterCase {
  std::string name;
  Bytes unit;
  std::vector<Bytes> want;
  bool sps, pps, idr;
};

TEST(NalUnits, Cases) {
  const IterCase cases[] = {
      {"four, four and three byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88, 0x84},
       {{0x67, 0x42, 0x00, 0x1f}, {0x68, 0xce, 0x3c, 0x80}, {0x65, 0x88, 0x84}},
       true,
       true,
       true},
      {"garbage before the first start code",
       {0xff, 0x12, 0x00, 0x00, 0x00, 1, 0x41, 0x9a},
       {{0x41, 0x9a}},
       false,
       false,
       false},
      {"no start code", {0x67, 0x42, 0x00, 0x1f, 0x00, 0x01}, {}, false, false, false},
      {"ends in a start code", {0, 0, 1, 0x65, 0x11, 0, 0, 1}, {{0x65, 0x11}}, false, false, true},
      {"body of zero bytes", {0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0x67, 0x01}, {{0x67, 0x01}}, true, false, false},
      {"forbidden bit set", {0, 0, 1, 0xe7, 0x01, 0, 0, 1, 0x68, 0x01}, {{0x68, 0x01}}, false, true, false},
      {"two bytes", {0, 0}, {}, false, false, false},
      {"three-byte start code only", {0, 0, 1}, {}, false, false, false},
      {"short body at the end", {0, 0, 1, 0x65, 0x01}, {{0x65, 0x01}}, false, false, true},
      {"one-byte body", {0, 0, 1, 0x67}, {{0x67}}, true, false, false},
      {"back-to-back start codes", {0, 0, 1, 0, 0, 1, 0x68, 0x02}, {{0x68, 0x02}}, false, true, false},
      {"trailing zeros dropped", {0, 0, 1, 0x65, 0x01, 0, 0, 0, 0}, {{0x65, 0x01}}, false, false, true},
      {"zeros inside kept", {0, 0, 1, 0x65, 0, 0, 3, 0, 0x01}, {{0x65, 0, 0, 3, 0, 0x01}}, false, false, true},
      {"type from the low five bits",
       {0, 0, 1, 0x27, 0x01, 0, 0, 1, 0x28, 0, 0, 1, 0x25, 0x01},
       {{0x27, 0x01}, {0x28}, {0x25, 0x01}},
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units_of(c.unit), c.want) << c.name;
    EXPECT_EQ(has_sps(c.unit), c.sps) << c.name;
    EXPECT_EQ(has_pps(c.unit), c.pps) << c.name;
    EXPECT_EQ(is_keyframe(c.unit), c.idr) << c.name;
  }
}

TEST(NalUnits, ViewsPointIntoTheCallersBytes) {
  const Bytes unit{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
  NalUnits it(unit);
  const auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data(), unit.data() + 4);
  EXPECT_EQ(first->size(), 2u);
}

TEST(AvccError, Texts) {
  EXPECT_EQ(describe(AvccError::bad_length_size(5)), "NAL length field must be 1 to 4 bytes wide, not 5");
  EXPECT_EQ(describe(AvccError::truncated_length(7)), "sample ends inside the NAL length field at byte 7");
  EXPECT_EQ(describe(AvccError::truncated_nal(0, 5, 2)), "NAL unit at byte 0 claims 5 bytes but only 2 remain");
}

TEST(AvccToAnnexB, Cases) {
  struct Case {
    std::string name;
    Bytes sample;
    size_t size;
    std::variant<Bytes, AvccError> want;
  };
  const Case cases[] = {
      {"size 0", {0, 1, 0x65}, 0, AvccError::bad_length_size(0)},
      {"size 5", {0, 1, 0x65}, 5, AvccError::bad_length_size(5)},
      {"size 0 of an empty sample", {}, 0, AvccError::bad_length_size(0)},
      {"empty", {}, 4, Bytes{}},
      {"size 4", {0, 0, 0, 2, 0x65, 0x88}, 4, Bytes{0, 0, 0, 1, 0x65, 0x88}},
      {"truncated nal", {0, 5, 0x65, 0x88}, 2, AvccError::truncated_nal(0, 5, 2)},
      {"truncated length", {0, 0, 0}, 4, AvccError::truncated_length(0)},
      {"second unit truncated", {0, 1, 0x65, 0, 3, 0x41}, 2, AvccError::truncated_nal(3, 3, 1)},
      {"second length truncated", {0, 1, 0x65, 0}, 2, AvccError::truncated_length(3)},
      {"zero length in the middle", {0, 1, 0x67, 0, 0, 0, 1, 0x68}, 2, Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}},
      {"size 3", {0, 0, 2, 0x41, 0x9a}, 3, Bytes{0, 0, 0, 1, 0x41, 0x9a}},
      {"huge claimed length", {0xff, 0xff, 0xff, 0xff, 0x65}, 4, AvccError::truncated_nal(0, 0xffffffffu, 1)},
      {"size 1, one-byte units grow",
       {1, 0x67, 1, 0x68, 1, 0x65},
       1,
       Bytes{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}},
  };
  for (const auto& c : cases) {
    const auto got = avcc_to_annexb(c.sample, c.size);
    if (const auto* want = std::get_if<Bytes>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<AvccError>(c.want)) << c.name;
    }
  }
}

TEST(AvccToAnnexB, ConvertedSampleIteratesBack) {
  const Bytes sample{0, 0, 0, 3, 0x67, 0x42, 0x1f, 0, 0, 0, 2, 0x68, 0xce, 0, 0, 0, 2, 0x65, 0x88};
  const auto annexb = avcc_to_annexb(sample, 4);
  ASSERT_TRUE(annexb.has_value());
  EXPECT_EQ(units_of(*annexb), (std::vector<Bytes>{{0x67, 0x42, 0x1f}, {0x68, 0xce}, {0x65, 0x88}}));
  EXPECT_TRUE(has_sps(*annexb) && has_pps(*annexb) && is_keyframe(*annexb));
}

}  // namespace
}  // namespace talpontiq::media::h264
