// The presenter on a real desktop: a window painting colour bars under Xvfb with openbox, picked by
// a synthetic click, captured, encoded by x264 and decoded back by ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/executor.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/video/testing/ffmpeg_decode.h"
#include "platform/video/x264_compression.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "pontiq/media/screen/screen_presenter.h"

namespace pontiq::media {
namespace {

using platform::workspace::testing::eventually;
using platform::workspace::testing::XvfbSession;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

class Recorder {
 public:
  void state(PresentState s) {
    std::lock_guard g(mu_);
    states_.push_back(s);
  }
  void unit(std::span<const uint8_t> bytes, bool keyframe) {
    std::lock_guard g(mu_);
    if (keyframe) ++keyframes_;
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
    ++units_;
  }
  void log(const std::string& line) {
    std::lock_guard g(mu_);
    logs_.push_back(line);
  }
  bool reached(PresentState s) {
    std::lock_guard g(mu_);
    return std::find(states_.begin(), states_.end(), s) != states_.end();
  }
  int units() {
    std::lock_guard g(mu_);
    return units_;
  }
  int keyframes() {
    std::lock_guard g(mu_);
    return keyframes_;
  }
  std::vector<uint8_t> stream() {
    std::lock_guard g(mu_);
    return stream_;
  }
  std::vector<std::string> logs() {
    std::lock_guard g(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::vector<PresentState> states_;
  std::vector<uint8_t> stream_;
  std::vector<std::string> logs_;
  int units_ = 0;
  int keyframes_ = 0;
};

TEST(ScreenPresenterOnX11, APickedWindowReachesTheCallerAsH264OfItsPictureAndItsClosingFailsTheRun) {
  std::string why;
  const auto session = XvfbSession::start(true, &why);
  if (!session) GTEST_SKIP() << "no X test session: " << why;
  const pid_t client = session->spawn(TAL_X11_TEST_CLIENT, {"TalBars", "--bars", "--geometry", "640x360+100+100"});
  ASSERT_TRUE(session->waitForManagedClient(client));

  tal::base::ThreadQueue main("main");
  PresenterServices services;
  services.capture = std::make_shared<platform::capture::X11WindowCapture>(session->display());
  services.windows = platform::windows::X11WindowList::open(session->display().c_str());
  services.compression = std::make_shared<platform::video::X264CompressionBackend>();
  services.main = &main;
  Recorder rec;
  const auto presenter = ScreenPresenter::make(
      {"com.talvane.desktop"}, {::getpid()}, [&](const std::string& l) { rec.log(l); }, services);
  presenter->start([&](PresentState s) { rec.state(s); }, [&](std::span<const uint8_t> b, bool k) { rec.unit(b, k); });

  ASSERT_TRUE(session->waitForPointerGrab());
  session->click(100 + 320, 100 + 180);
  ASSERT_TRUE(eventually([&] { return rec.reached(PresentState::presenting); }, 20));
  ASSERT_TRUE(eventually([&] { return rec.keyframes() > 0 && rec.units() >= 2; }, 20));
  const auto logs = rec.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "room_link.present_started width=640 height=360"), logs.end());

  const auto rgb = platform::video::testing::decodeFirstPictureRGB(rec.stream(), 640, 360);
  ASSERT_FALSE(rgb.empty()) << "ffmpeg decoded no 640x360 picture";
  for (int bar = 0; bar < 8; ++bar) {
    SCOPED_TRACE(bar);
    const size_t at = (static_cast<size_t>(180) * 640 + static_cast<size_t>(bar * 80 + 40)) * 3;
    EXPECT_NEAR(rgb[at], kBars[bar].r, 24);
    EXPECT_NEAR(rgb[at + 1], kBars[bar].g, 24);
    EXPECT_NEAR(rgb[at + 2], kBars[bar].b, 24);
  }

  session->kill(client);  // the window closes
  ASSERT_TRUE(eventually([&] { return rec.reached(PresentState::failed); }, 20));
  EXPECT_EQ(rec.logs().back(), "room_link.present_ended state=failed reason=stream-domain-talvane.capture-code-4");
  presenter->stop();
  // The picker was last used on the main queue: let that queue finish with it before the services go.
  main.sync([] {});
}

}  // namespace
}  // namespace pontiq::media
