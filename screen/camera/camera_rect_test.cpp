#include "screen/camera/camera_rect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tal::screen {
namespace {

std::optional<CameraRect> parse(std::vector<std::string> fields) {
  return CameraRect::parse(fields);
}

TEST(CameraRect, ParsesFiveFields) {
  EXPECT_EQ(parse({"0.5", "0.5", "0.2", "true", "drag"}), (CameraRect{0.5, 0.5, 0.2, true, CameraRect::Reason::drag}));
  EXPECT_EQ(parse({"1", "1", "1", "1", "start"}), (CameraRect{1, 1, 1, true, CameraRect::Reason::start}));
  EXPECT_EQ(parse({"0", "0", "1e-3", "0", "camera-lost"}),
            (CameraRect{0, 0, 0.001, false, CameraRect::Reason::cameraLost}));
  EXPECT_EQ(parse({"0", "1", "0.5", "false", "hidden"}), (CameraRect{0, 1, 0.5, false, CameraRect::Reason::hidden}));
}

TEST(CameraRect, RefusesEverythingElse) {
  const std::vector<std::vector<std::string>> bad = {
      {"0.5", "0.5", "0", "true", "drag"},
      {"1.0001", "0.5", "0.2", "true", "drag"},
      {"0.5", "-0.1", "0.2", "true", "drag"},
      {"0.5", "0.5", "1.5", "true", "drag"},
      {"nan", "0.5", "0.2", "true", "drag"},
      {"0.5", "inf", "0.2", "true", "drag"},
      {"0.5", "0.5", "0.2", "yes", "drag"},
      {"0.5", "0.5", "0.2", "TRUE", "drag"},
      {"0.5", "0.5", "0.2", "true", "Drag"},
      {"0.5", "0.5", "0.2", "true"},
      {"0.5", "0.5", "0.2", "true", "drag", "x"},
      {" 0.5", "0.5", "0.2", "true", "drag"},
      {"0.5x", "0.5", "0.2", "true", "drag"},
      {"", "0.5", "0.2", "true", "drag"},
      {},
  };
  for (const auto& f : bad) EXPECT_FALSE(parse(f)) << ::testing::PrintToString(f);
}

TEST(CameraRect, ReasonsByRawValue) {
  for (auto r : {CameraRect::Reason::start, CameraRect::Reason::drag, CameraRect::Reason::hidden,
                 CameraRect::Reason::cameraLost}) {
    EXPECT_EQ(cameraRectReason(rawValue(r)), r);
  }
  EXPECT_FALSE(cameraRectReason("lost"));
  EXPECT_EQ(CameraRect::initial(), (CameraRect{1, 1, 0.25, true, CameraRect::Reason::start}));
}

}  // namespace
}  // namespace tal::screen
