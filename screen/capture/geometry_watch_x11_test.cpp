// The geometry watch over a real X desktop: a private Xvfb with openbox, the X test client's
// window, the X11 window list and display backends, the capture queue on a thread of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/display/x11_display_server.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "platform/workspace/x11_workspace.h"
#include "screen/capture/fake_watch_host.h"
#include "screen/capture/screen_events.h"
#include "screen/capture/window_geometry.h"

namespace tal::screen {
namespace {

using platform::workspace::testing::eventually;
using platform::workspace::testing::XvfbSession;

class X11GeometryWatch : public platform::workspace::testing::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    const char* d = session_->display().c_str();
    windows_ = platform::windows::X11WindowList::open(d);
    displays_ = platform::display::X11DisplayServer::open(d);
    workspace_ = platform::workspace::X11Workspace::open(d);
    ASSERT_TRUE(windows_ && displays_ && workspace_);
  }
  void TearDown() override {
    // The watch and its queue go before the desktop they read.
    if (watch_) queue_->sync([&] { watch_->cancelTimers(); });
    owner_.reset();
    queue_.reset();
    watch_.reset();
    if (session_) {
      for (pid_t p : clients_) session_->kill(p);
    }
  }

  // Reads what the watch produced, on the capture queue.
  template <typename F>
  auto onQueue(F f) {
    decltype(f()) out{};
    queue_->sync([&] { out = f(); });
    return out;
  }

  std::unique_ptr<platform::windows::X11WindowList> windows_;
  std::unique_ptr<platform::display::X11DisplayServer> displays_;
  std::unique_ptr<platform::workspace::X11Workspace> workspace_;
  std::vector<pid_t> clients_;
  std::unique_ptr<base::ThreadQueue> queue_ = std::make_unique<base::ThreadQueue>("lab.talvane.lumetra.capture");
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  testing::FakeWatchHost host_;
  // What the callbacks were given, on the capture queue.
  std::vector<std::string> lines;
  std::vector<CaptureTarget> changes;
  std::unique_ptr<GeometryWatch> watch_;
};


TEST_F(X11GeometryWatch, AResizedAndThenClosedWindow) {
  const pid_t p = session_->spawnWithInput(TAL_X11_TEST_CLIENT, {"Watched", "--geometry", "640x480+50+60"});
  clients_.push_back(p);
  ASSERT_TRUE(session_->waitForManagedClient(p));
  std::optional<CaptureTarget> target;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : TargetGeometry::onScreenWindows(*windows_)) {
      if (e.pid == p && e.bounds == Rect{50, 60, 640, 480}) {
        target = TargetGeometry::resolve(*windows_, *displays_, *workspace_, e.windowID);
      }
    }
    return target.has_value();
  }));
  const uint32_t windowID = *target->windowID;

  host_.target_ = target;
  host_.configured_ = PixelSize{640, 480};
  host_.answerAtOnce_ = true;
  ScreenSourceConfig config;
  config.geometryPollInterval = 0.05;
  config.windowFramePollInterval = 0.02;
  watch_ = std::make_unique<GeometryWatch>(
      GeometryWatch::Environment{*queue_, *windows_, *displays_, base::SystemClock::instance()}, host_, owner_,
      CaptureSubject{CaptureSubject::Window{windowID}}, config);
  watch_->beginGeometryWatch([&](const CaptureTarget& t, uint64_t) { changes.push_back(t); },
                             [&](const TargetGeometryEvent& e) { lines.push_back(*ScreenEvents::line(ScreenEvents::geometry(e))); },
                             [&](CaptureTarget::Kind kind, const std::string& reason, bool stopping) {
                               lines.push_back(*ScreenEvents::line(ScreenEvents::targetLost(kind, reason, stopping)));
                             });

  ASSERT_TRUE(session_->tell(p, "resize 801 600"));
  ASSERT_TRUE(eventually([&] { return onQueue([&] { return !watch_->transitions().empty(); }); }));
  // Give a late second change the chance to show before counting.
  ::usleep(300'000);
  const auto transitions = onQueue([&] { return watch_->transitions(); });
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].change, GeometryChange(GeometryChange::resized));
  EXPECT_EQ(transitions[0].to.frame, (Rect{50, 60, 801, 600}));
  EXPECT_EQ(transitions[0].newOutput, (PixelSize{802, 600}));
  EXPECT_TRUE(transitions[0].reconfigured);
  EXPECT_EQ(onQueue([&] { return host_.updates_; }), std::vector<PixelSize>({{802, 600}}));
  EXPECT_EQ(onQueue([&] { return changes.size(); }), 1u);
  const std::string resized = "SCREEN_EVENT {\"backing_scale\":1.0,\"display_id\":" +
                              std::to_string(target->displayID) +
                              ",\"event\":\"geometry\",\"frame\":{\"h\":600.0,\"w\":801.0,\"x\":50.0,\"y\":60.0},"
                              "\"kind\":\"window\",\"on_screen\":true}";
  const auto afterResize = onQueue([&] { return lines; });
  EXPECT_NE(std::find(afterResize.begin(), afterResize.end(), resized), afterResize.end());

  ASSERT_TRUE(session_->tell(p, "exit"));
  ASSERT_TRUE(eventually([&] { return onQueue([&] { return watch_->targetGoneAtHostNs().has_value(); }); }));
  ::usleep(200'000);
  const std::string lost =
      R"(SCREEN_EVENT {"event":"target-lost","kind":"window","reason":"window-closed","stopping":false})";
  const auto all = onQueue([&] { return lines; });
  EXPECT_EQ(all.back(), lost);
  EXPECT_EQ(std::count(all.begin(), all.end(), lost), 1);
  EXPECT_TRUE(onQueue([&] { return host_.stops_.empty(); }));
  EXPECT_EQ(onQueue([&] { return host_.logs_.back(); }), "geometry: window " + std::to_string(windowID) +
                                                             " no longer exists");
}

}  // namespace
}  // namespace tal::screen
