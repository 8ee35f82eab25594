#include "screen/camera/camera_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using R = CameraRect::Reason;

TEST(CameraRect, ParseInitial) {
  EXPECT_EQ(CameraRect::parseInitial("0.1,0.9,0.3"), (CameraRect{0.1, 0.9, 0.3, true, R::start}));
  // Empty pieces are dropped, so doubled, leading and trailing commas do not count.
  EXPECT_EQ(CameraRect::parseInitial(",0,,1,1,"), (CameraRect{0, 1, 1, true, R::start}));
  for (const char* bad : {"0.1,0.9", "0.1,0.9,0.3,0.4", "0.1, 0.9,0.3", "", ",,,", "0.1,0.9,0", "2,0.5,0.5",
                          "0.1;0.9;0.3", "0.1,0.9,nan"}) {
    EXPECT_FALSE(CameraRect::parseInitial(bad)) << bad;
  }
}

// Each step is one call on the state and the row it should give (none when absent).
struct Step {
  enum Call { start, presenter, lost, returned } call;
  CameraRect rect;
  std::optional<CameraRect> row;
};

TEST(CameraLayoutState, RowsFollowPlacementsLossAndReturn) {
  const CameraRect initial{1, 1, 0.25, true, R::start};
  const CameraRect dragged{0.2, 0.3, 0.4, true, R::drag};
  const CameraRect hidden{0.2, 0.3, 0.4, false, R::hidden};
  const CameraRect any{};
  const std::vector<Step> steps = {
      {Step::start, any, initial},
      {Step::returned, any, std::nullopt},  // not lost
      {Step::presenter, initial, std::nullopt},  // equal to the last row
      {Step::presenter, {1, 1, 0.25, true, R::drag}, CameraRect{1, 1, 0.25, true, R::drag}},  // reason differs
      {Step::presenter, dragged, dragged},
      {Step::lost, any, CameraRect{0.2, 0.3, 0.4, false, R::cameraLost}},
      {Step::lost, any, std::nullopt},  // a second loss
      // While lost a visible placement is written hidden with its own reason.
      {Step::presenter, {0.7, 0.7, 0.5, true, R::drag}, CameraRect{0.7, 0.7, 0.5, false, R::drag}},
      {Step::presenter, {0.7, 0.7, 0.5, true, R::drag}, std::nullopt},
      {Step::returned, any, CameraRect{0.7, 0.7, 0.5, true, R::start}},
      {Step::returned, any, std::nullopt},
      {Step::presenter, hidden, hidden},
      {Step::lost, any, CameraRect{0.2, 0.3, 0.4, false, R::cameraLost}},
      // The return restores the desired placement with its own visibility.
      {Step::returned, any, CameraRect{0.2, 0.3, 0.4, false, R::start}},
  };
  CameraLayoutState state(initial);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::optional<CameraRect> row;
    switch (s.call) {
      case Step::start:
        row = state.start();
        break;
      case Step::presenter:
        row = state.presenter(s.rect);
        break;
      case Step::lost:
        row = state.cameraLost();
        break;
      case Step::returned:
        row = state.cameraReturned();
        break;
    }
    EXPECT_EQ(row, s.row) << "step " << i;
    if (row) {
      EXPECT_EQ(state.lastRow(), row) << "step " << i;
    }
  }
}

TEST(CameraLayoutRows, RowKeysAndNumbers) {
  EXPECT_EQ(CameraLayoutRows::row("2026-12-15T05:28:22.123Z", -5, {0.5, 1, 0.25, false, R::cameraLost}).compact(),
            R"({"t_utc":"2026-12-15T05:28:22.123Z","t_ms":-5,"x":0.5,"y":1,"size":0.25,"visible":false,)"
            R"("reason":"camera-lost"})");
}

TEST(CameraLayout, HeaderByteExact) {
  const CaptureTarget window{CaptureTarget::Kind::window,
                             4711u,
                             1u,
                             321,
                             "Safari",
                             std::string("com.apple.Safari"),
                             "Docs",
                             Rect{100.5, 50.4, 1280.4, 799.5},
                             2.0};
  CameraLayout::EnvelopeInput in{"clyr_019b76da-a800-7001-8203-040506070809",
                                 "cnv_42",
                                 window,
                                 UtcTime{1767225600.0},
                                 "take_018cc251-f400-7b60-8cf4-8a3c367d42d5",
                                 std::nullopt,
                                 "rounded-16x9",
                                 true};
  const auto env = CameraLayout::envelope(in);
  EXPECT_EQ(env.folderName(), "camera-layout.clyr_019b76da-a800-7001-8203-040506070809");
  testing::TempDir dir;
  ASSERT_TRUE(env.write(dir.path(), CoverageClaim{{{"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:09.500Z"}}, {}}));
  EXPECT_EQ(testing::readFile(dir / "layer.json"),
            testing::readFile(std::string(TAL_TEST_SOURCE_DIR) + "/camera/testdata/camera-layout-window.json"));

  // A recording reference, when given, is the boundary; the take stays the publisher.
  in.recordingRef = "rec_7";
  EXPECT_EQ(CameraLayout::envelope(in).sourceBinding.json().compact(),
            R"({"platform":"recording-capture","boundary_ref":"rec_7","publisher_instance":)"
            R"("take_018cc251-f400-7b60-8cf4-8a3c367d42d5"})");
  EXPECT_EQ(CameraLayout::shapes().size(), 3u);
  EXPECT_TRUE(CameraLayout::shapes().contains("rounded-square"));
  EXPECT_FALSE(CameraLayout::shapes().contains("square"));
}

}  // namespace
}  // namespace tal::screen
