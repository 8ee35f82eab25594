#include "pontiq/media/screen/annex_b.h"

#include <gtest/gtest.h>

#include "platform/video/scripted_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace pontiq::media {
namespace {

using Bytes = std::vector<uint8_t>;

std::optional<Bytes> convert(const Bytes& avcc, int lengthSize, const std::vector<Bytes>& parameterSets = {}) {
  std::vector<std::span<const uint8_t>> spans(parameterSets.begin(), parameterSets.end());
  return AnnexB::fromAVCC(avcc, lengthSize, spans);
}

TEST(AnnexBTest, FromAVCC) {
  struct Case {
    const char* name;
    Bytes avcc;
    int lengthSize;
    std::vector<Bytes> parameterSets;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {"four-byte lengths",
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06},
       4,
       {},
       Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x06}},
      {"two-byte length", {0x00, 0x03, 0xAA, 0xBB, 0xCC}, 2, {}, Bytes{0, 0, 0, 1, 0xAA, 0xBB, 0xCC}},
      {"one-byte length with parameter sets",
       {0x02, 0xAA, 0xBB},
       1,
       {{0x67, 0x42}, {0x68, 0xCE}},
       Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0xAA, 0xBB}},
      {"NAL bytes kept as they are", {0x04, 0x00, 0x00, 0x03, 0x01}, 1, {}, Bytes{0, 0, 0, 1, 0x00, 0x00, 0x03, 0x01}},
      {"length size 3", {0, 0, 1, 0xAA}, 3, {}, std::nullopt},
      {"length size 0", {0xAA}, 0, {}, std::nullopt},
      {"empty input", {}, 4, {{0x67}}, std::nullopt},
      {"zero length first", {0, 0, 0, 0, 0, 0, 0, 1, 0x65}, 4, {}, std::nullopt},
      {"zero length later", {0x01, 0x65, 0x00}, 1, {}, std::nullopt},
      {"length past the end", {0, 0, 0, 3, 0x65, 0x88}, 4, {}, std::nullopt},
      {"tail shorter than the length field", {0, 0, 0, 1, 0x65, 0, 0}, 4, {}, std::nullopt},
      {"empty parameter set", {0x01, 0x65}, 1, {{0x67}, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.avcc, c.lengthSize, c.parameterSets), c.expected);
  }
}

TEST(AnnexBTest, NalUnitsSplitOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"mixed start codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"of zeros before a three-byte code, all but the last stay with the unit before",
       {0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41},
       {{0x65, 0}, {0x41}}},
      {"no start code", {0x65, 0x88, 0x84}, {}},
      {"too short", {0, 0}, {}},
      {"start code alone", {0, 0, 0, 1}, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnnexB::nalUnits(c.stream), c.expected);
  }
  // What fromAVCC writes splits back into the units it was given.
  auto stream = convert({0x02, 0x65, 0x88, 0x01, 0x41}, 1, {{0x67, 0x42}, {0x68, 0xCE}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(AnnexB::nalUnits(*stream), (std::vector<Bytes>{{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}, {0x41}}));
}

TEST(AnnexBTest, TypesOfNalUnits) {
  EXPECT_EQ(AnnexB::type(Bytes{0x65, 0x88}), 5);
  EXPECT_EQ(AnnexB::type(Bytes{0x67}), 7);
  EXPECT_EQ(AnnexB::type(Bytes{}), std::nullopt);
  for (uint8_t raw : {1, 5, 6, 7, 8, 9}) EXPECT_EQ(AnnexB::nalType(raw), static_cast<AnnexB::NALType>(raw));
  for (uint8_t raw : {0, 2, 4, 10, 31, 0x65}) EXPECT_EQ(AnnexB::nalType(raw), std::nullopt) << int{raw};
}

TEST(AnnexBUnitTest, KeyframeTestDecidesWhetherParameterSetsLead) {
  using platform::video::SampleAttachments;
  const Bytes sps{0x67, 0x42, 0xc0, 0x1f};
  const Bytes pps{0x68, 0xce, 0x3c, 0x80};
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes slice{0, 0, 0, 1, 0x41, 0x9a};
  struct Case {
    const char* name;
    std::optional<std::vector<SampleAttachments>> attachments;
    bool keyframe;
  };
  const Case cases[] = {
      {"attachments missing", std::nullopt, true},
      {"attachments empty", std::vector<SampleAttachments>{}, true},
      {"not-sync absent", std::vector<SampleAttachments>{{}}, true},
      {"not-sync false", std::vector<SampleAttachments>{{false}}, true},
      {"not-sync true", std::vector<SampleAttachments>{{true}}, false},
      {"only the first dictionary counts", std::vector<SampleAttachments>{{true}, {false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = platform::video::scriptedH264Sample({{0x65, 0x88, 0x84}}, true, 0);
    sample->attachments = c.attachments;
    auto unit = H264Encoder::annexBUnit(*sample, 77);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->keyframe, c.keyframe);
    EXPECT_EQ(unit->ptsNs, 77u);
    Bytes expected;
    if (c.keyframe) {
      for (const Bytes& ps : {sps, pps}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), ps.begin(), ps.end());
      }
    }
    expected.insert(expected.end(), idr.begin(), idr.end());
    EXPECT_EQ(unit->annexB, expected);
  }
  auto delta = H264Encoder::annexBUnit(*platform::video::scriptedH264Sample({{0x41, 0x9a}}, false, 0), 1);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->keyframe);
  EXPECT_EQ(delta->annexB, slice) << "a unit that is not a keyframe never carries parameter sets";
}

TEST(AnnexBUnitTest, SamplesThatCannotBecomeUnits) {
  using platform::video::FormatDescription;
  struct Case {
    const char* name;
    std::function<void(platform::video::CompressedSample&)> spoil;
  };
  const Case cases[] = {
      {"no data", [](auto& s) { s.data.reset(); }},
      {"no format description", [](auto& s) { s.formatDescription.reset(); }},
      {"empty data", [](auto& s) { s.data->clear(); }},
      {"length running past the end", [](auto& s) { s.data->pop_back(); }},
      {"empty parameter set",
       [](auto& s) {
         s.formatDescription = std::make_shared<FormatDescription>(platform::video::Codec::kH264, 16, 16, 4,
                                                                   std::vector<Bytes>{{0x67}, {}});
       }},
      {"length size 3",
       [](auto& s) {
         s.formatDescription = std::make_shared<FormatDescription>(platform::video::Codec::kH264, 16, 16, 3,
                                                                   std::vector<Bytes>{{0x67}, {0x68}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = platform::video::scriptedH264Sample({{0x65, 0x88, 0x84}}, true, 0);
    c.spoil(*sample);
    EXPECT_EQ(H264Encoder::annexBUnit(*sample, 1), std::nullopt);
  }
  // A delta picture does not read the parameter sets, so an empty one does not spoil it.
  auto delta = platform::video::scriptedH264Sample({{0x41}}, false, 0);
  delta->formatDescription =
      std::make_shared<FormatDescription>(platform::video::Codec::kH264, 16, 16, 4, std::vector<Bytes>{{}});
  EXPECT_TRUE(H264Encoder::annexBUnit(*delta, 1));
}

}  // namespace
}  // namespace pontiq::media
