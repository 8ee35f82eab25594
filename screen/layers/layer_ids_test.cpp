#include "screen/layers/layer_ids.h"

#include <gtest/gtest.h>

#include <regex>

namespace tal::screen {
namespace {

TEST(LayerIDs, NodeReference) {
  EXPECT_EQ(AXRefHash::ref("abc"), "axn_ba7816bf8f01cfea");
  EXPECT_EQ(AXRefHash::ref("").size(), 20u);
}

TEST(LayerIDs, ReproducibleTakeID) {
  const ClockAnchor anchor{123456789ull, UtcTime{1'704'067'200.0}};  // 2024-01-01T00:00:00Z
  EXPECT_EQ(LayerIDs::takeSeed(anchor), "take|123456789|4744934183866990592");
  EXPECT_EQ(LayerIDs::takeID(anchor), "take_018cc251-f400-7b60-8cf4-8a3c367d42d5");
  EXPECT_EQ(LayerIDs::takeID(anchor), LayerIDs::takeID(anchor));
  EXPECT_NE(LayerIDs::takeID(ClockAnchor{123456790ull, anchor.t0UTC}), LayerIDs::takeID(anchor));
}

TEST(LayerIDs, SeededBytesCountsDraws) {
  SeededBytes a("seed");
  SeededBytes b("seed");
  const uint64_t first = a.next();
  EXPECT_EQ(a.counter(), 1u);
  EXPECT_EQ(first, b.next());
  EXPECT_NE(a.next(), first);
}

TEST(LayerIDs, Shapes) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const UtcTime date{1'767'225'600.5};
  const auto layer = LayerIDs::layerID(date);
  const auto take = LayerIDs::takeID(date);
  ASSERT_EQ(layer.size(), 41u);
  ASSERT_EQ(take.size(), 41u);
  EXPECT_EQ(layer.substr(0, 5), "clyr_");
  EXPECT_EQ(take.substr(0, 5), "take_");
  EXPECT_TRUE(std::regex_match(layer.substr(5), uuid)) << layer;
  EXPECT_TRUE(std::regex_match(take.substr(5), uuid)) << take;
  EXPECT_EQ(layer[5 + 14], '7');
  // Same date: the same time bits, different random bits.
  const auto other = LayerIDs::layerID(date);
  EXPECT_EQ(other.substr(0, 5 + 13), layer.substr(0, 5 + 13));
  EXPECT_NE(other, layer);
  EXPECT_EQ(LayerIDs::uuidV7(UtcTime{-1}).substr(0, 13), "00000000-0000");
}

}  // namespace
}  // namespace tal::screen
