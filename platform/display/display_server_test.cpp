// What every display server backend must do; the simulated one runs here, an X11 backend can run
// the same cases against a scripted Xvfb screen layout.
#include <gtest/gtest.h>

#include "platform/display/sim_display_server.h"

namespace platform::display {
namespace {

class SimDisplayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
    server.plug(SimDisplayServer::display(2, 1440, -100, 1920, 1080, 1));
  }
  SimDisplayServer server;
};

TEST_F(SimDisplayServerTest, ListsBoundsAndModes) {
  EXPECT_EQ(server.onlineDisplayList(), (std::vector<DisplayID>{1, 2}));
  EXPECT_EQ(server.activeDisplayList(), (std::vector<DisplayID>{1, 2}));
  EXPECT_EQ(server.mainDisplayID(), 1u);
  EXPECT_EQ(server.displayBounds(2), (Bounds{1440, -100, 1920, 1080}));
  EXPECT_EQ(server.displayBounds(9), Bounds{});
  EXPECT_EQ(server.currentMode(1), (DisplayMode{2880, 1800, 1440, 900}));
  EXPECT_FALSE(server.currentMode(9));
}

TEST_F(SimDisplayServerTest, PointAndRectQueries) {
  // Minimum edges inside, maximum edges outside.
  EXPECT_EQ(server.displaysWithPoint(0, 0, 16), (std::vector<DisplayID>{1}));
  EXPECT_EQ(server.displaysWithPoint(1440, 0, 16), (std::vector<DisplayID>{2}));
  EXPECT_EQ(server.displaysWithPoint(100, 900, 16), (std::vector<DisplayID>{}));
  EXPECT_EQ(server.displaysWithRect(Bounds{1400, 0, 100, 100}, 16), (std::vector<DisplayID>{1, 2}));
  EXPECT_EQ(server.displaysWithRect(Bounds{1400, 0, 100, 100}, 1), (std::vector<DisplayID>{1}));
  EXPECT_EQ(server.displaysWithRect(Bounds{0, 900, 10, 10}, 16), (std::vector<DisplayID>{}));
}

TEST_F(SimDisplayServerTest, UnplugSleepAndFailure) {
  server.unplug(1);
  EXPECT_EQ(server.onlineDisplayList(), (std::vector<DisplayID>{2}));
  EXPECT_EQ(server.mainDisplayID(), 2u);  // the main display moved to what is left
  server.setAsleep(2, true);
  EXPECT_TRUE(server.isAsleep(2));
  EXPECT_EQ(server.activeDisplayList(), (std::vector<DisplayID>{}));
  EXPECT_EQ(server.onlineDisplayList(), (std::vector<DisplayID>{2}));
  server.setQueriesFail(true);
  EXPECT_FALSE(server.onlineDisplayList());
  EXPECT_FALSE(server.displaysWithPoint(1500, 0, 16));
}

TEST_F(SimDisplayServerTest, ScreensMainFirstWithTheirScales) {
  server.setMain(2);
  const auto screens = server.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].screenNumber, 2u);
  EXPECT_EQ(screens[0].backingScaleFactor, 1.0);
  server.setMode(2, DisplayMode{3840, 2160, 1920, 1080});
  EXPECT_EQ(server.screens()[0].backingScaleFactor, 2.0);
}

}  // namespace
}  // namespace platform::display
