#include "screensaver/core/display_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tal::screensaver {
namespace {

TEST(DisplayOrdering, Positions) {
  const DisplayDescriptor left{7, {0, 0, 1920, 1080}}, right{3, {1920, 0, 1920, 1080}};
  EXPECT_EQ(DisplayOrdering::position(7, {right, left}), (DisplayPosition{1, 2}));
  EXPECT_EQ(DisplayOrdering::position(3, {right, left}), (DisplayPosition{2, 2}));

  // Stacked with the same left edge: the upper one (larger max y) first.
  const DisplayDescriptor lower{1, {0, 0, 1920, 1080}}, upper{2, {0, 1080, 1920, 1080}};
  EXPECT_EQ(DisplayOrdering::position(2, {lower, upper}), (DisplayPosition{1, 2}));

  // Slightly further left wins, however low it sits.
  const DisplayDescriptor farLeftLow{9, {-0.5, -5000, 800, 600}};
  EXPECT_EQ(DisplayOrdering::position(9, {upper, lower, farLeftLow}), (DisplayPosition{1, 3}));

  // Same left and top edge: the smaller number first, compared unsigned.
  const DisplayDescriptor big{4294967295u, {0, 0, 800, 600}}, one{1, {0, 0, 800, 600}};
  EXPECT_EQ(DisplayOrdering::position(1, {big, one}), (DisplayPosition{1, 2}));
  EXPECT_EQ(DisplayOrdering::position(4294967295u, {big, one}), (DisplayPosition{2, 2}));

  EXPECT_FALSE(DisplayOrdering::position(5, {left, right}));
  EXPECT_FALSE(DisplayOrdering::position(5, {}));
}

TEST(DisplayOrdering, NegativeSizesAreStandardisedAndInputOrderDoesNotMatter) {
  // A frame written with negative width starts at x + width.
  const DisplayDescriptor flipped{1, {100, 0, -200, 100}}, plain{2, {0, 0, 100, 100}};
  EXPECT_EQ(DisplayOrdering::position(1, {plain, flipped}), (DisplayPosition{1, 2}));

  std::vector<DisplayDescriptor> displays{
      {1, {0, 0, 10, 10}}, {2, {10, 0, 10, 10}}, {3, {10, 10, 10, 10}}, {4, {-10, 0, 10, 10}}};
  const auto want = DisplayOrdering::ordered(displays);
  std::sort(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.id > b.id; });
  do {
    EXPECT_EQ(DisplayOrdering::ordered(displays), want);
  } while (std::next_permutation(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.id > b.id; }));
}

}  // namespace
}  // namespace tal::screensaver
