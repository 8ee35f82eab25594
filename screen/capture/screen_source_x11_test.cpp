// Takes of a window, a display and an area of a private Xvfb server (with openbox) through the X11
// capture layer and the FFmpeg writer; the movies' last pictures, decoded by ffmpeg, show the test
// client's colour bars where they were on screen, with the windows left out that a take leaves out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/executor.h"
#include "platform/capture/x11_capture_service.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/display/x11_display_server.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/privacy/x11_permission_probe.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "screen/capture/screen_source.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using namespace std::chrono_literals;
using platform::workspace::testing::eventually;
using platform::workspace::testing::XvfbSession;

constexpr std::array<uint32_t, 8> kBars = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

// Picture `index` of a movie as rows of R, G, B bytes, decoded by ffmpeg.
std::vector<uint8_t> picture(const std::string& path, int64_t index, int width, int height) {
  const std::string command = "timeout 60 ffmpeg -v error -i '" + path + "' -vf 'select=eq(n\\," +
                              std::to_string(index) + ")' -vsync 0 -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  const size_t got = fread(out.data(), 1, out.size(), pipe);
  pclose(pipe);
  if (got != out.size()) return {};
  return out;
}

uint32_t colourAt(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) {
      return false;
    }
  }
  return true;
}

class ScreenSourceX11Test : public platform::workspace::testing::XvfbSuite {
 protected:
  pid_t client(const char* cls, const char* geometry, bool bars) {
    std::vector<std::string> args{cls, "--geometry", geometry};
    if (bars) args.push_back("--bars");
    const pid_t pid = session_->spawn(TAL_X11_TEST_CLIENT, args);
    EXPECT_TRUE(session_->waitForManagedClient(pid));
    return pid;
  }

  // Records about half a second of the subject; the report, or nothing when the start failed.
  std::optional<CaptureReport> take(const CaptureSubject& subject, ScreenSourceConfig config, int32_t ownPid,
                                    const std::string& dir) {
    auto content = platform::capture::X11CaptureService::open(session_->display().c_str());
    auto displays = platform::display::X11DisplayServer::open(session_->display().c_str());
    if (!content || !displays) {
      ADD_FAILURE() << "no X11 layers";
      return std::nullopt;
    }
    platform::privacy::X11PermissionProbe permission(session_->display());
    platform::capture::X11WindowCapture capture(session_->display());
    platform::media::FfmpegMovieFileWriterFactory writers;
    tal::base::ThreadQueue queue(kCaptureQueueLabel);
    tal::base::ThreadQueue task("start");
    const auto& clock = tal::base::SystemClock::instance();
    std::mutex mu;
    std::string lines;
    auto source = ScreenSource::make(
        subject, dir, std::move(config),
        [&](const std::string& l) {
          std::lock_guard lock(mu);
          lines += l + "\n";
        },
        ScreenSource::Platform{permission, *content, capture, writers, *displays, clock, queue, task, ownPid});
    std::promise<ScreenSource::StartResult> started;
    source->start(ClockAnchor{static_cast<uint64_t>(clock.monotonicNanos()), UtcTime{1.7e9}},
                  [&](ScreenSource::StartResult r) { started.set_value(std::move(r)); });
    auto startedFuture = started.get_future();
    EXPECT_EQ(startedFuture.wait_for(60s), std::future_status::ready);
    const auto result = startedFuture.get();
    EXPECT_TRUE(result.has_value()) << result.error().description() << "\n" << lines;
    if (result) std::this_thread::sleep_for(500ms);
    std::promise<CaptureReport> report;
    source->stop([&](CaptureReport r) { report.set_value(std::move(r)); });
    auto reportFuture = report.get_future();
    EXPECT_EQ(reportFuture.wait_for(120s), std::future_status::ready);
    if (!result) return std::nullopt;
    return reportFuture.get();
  }

  uint32_t displayID() {
    auto displays = platform::display::X11DisplayServer::open(session_->display().c_str());
    return displays ? displays->mainDisplayID() : 0;
  }

};

TEST_F(ScreenSourceX11Test, WindowDisplayAndAreaTakesShowWhatWasOnScreenInEveryFormat) {
  const pid_t bars = client("TalBars", "320x240+100+100", true);
  // Plain white windows: the recording tool's own over the green and magenta bars, another
  // application's over the blue and black ones.
  const pid_t tool = client("TalTool", "100x60+240+300", false);
  const pid_t other = client("TalOther", "100x60+360+300", false);
  unsigned long barsWindow = 0;
  ASSERT_TRUE(eventually([&] { return (barsWindow = session_->clientWindow(bars)) != 0; }));
  const uint32_t display = displayID();

  struct Case {
    const char* name;
    CaptureSubject subject;
    std::vector<std::string> exclude;
    int width, height;
    int left, top;  // where the client's top-left corner lies in the picture
    bool toolIsOurs = true;
  };
  const Case cases[] = {
      {"window", {CaptureSubject::Window{static_cast<uint32_t>(barsWindow)}}, {}, 320, 240, 0, 0},
      {"display", {CaptureSubject::Display{display}}, {}, 1280, 800, 100, 100},
      {"area", {CaptureSubject::Area{{display, {80, 80, 400, 300}}}}, {"TalOther"}, 400, 300, 20, 20},
      // The same display take by another process: the white window over the green bar stays.
      {"display, by another process", {CaptureSubject::Display{display}}, {}, 1280, 800, 100, 100, false},
  };
  for (const Case& c : cases) {
    for (const auto format : {CapturePixelFormat::bgra8, CapturePixelFormat::rgbaHalf, CapturePixelFormat::ycbcr10}) {
      if (!c.toolIsOurs && format != CapturePixelFormat::bgra8) continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::string(rawValue(format)));
      testing::TempDir dir;
      ScreenSourceConfig config;
      config.pixelFormat = format;
      config.allowFormatFallback = false;
      config.showsCursor = false;
      config.excludeBundleIDs = c.exclude;
      const auto report = take(c.subject, config, c.toolIsOurs ? tool : getpid(), dir.path());
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->pixelFormat, format);
      EXPECT_EQ(report->configuredOutput, (PixelSize{c.width, c.height}));
      EXPECT_TRUE(report->writerErrors.empty());
      ASSERT_GE(report->counters.written, 1);
      // The last picture: a covered window repaints what its cover hid once it is redirected.
      const auto rgb = picture(dir / "video.mov", report->counters.written - 1, c.width, c.height);
      ASSERT_FALSE(rgb.empty());
      // Row 230 of the client (y 330 on screen) runs under both white windows. A window take sees
      // only its window; a display take leaves out the tool's own window; this area take leaves out
      // the tool's and the other application's.
      const bool isDisplay = std::holds_alternative<CaptureSubject::Display>(c.subject.value);
      for (const int row : {40, 230}) {
        for (size_t i = 0; i < kBars.size(); ++i) {
          const int x = c.left + 40 * static_cast<int>(i) + 20, y = c.top + row;
          // Bars that the white windows' edges cross are not looked at.
          if (isDisplay && row == 230 && (i == 3 || i == 5 || i == 6)) continue;
          const bool underOther = row == 230 && i == 7;
          const bool underTool = row == 230 && i == 4;
          const uint32_t want = isDisplay && (underOther || (underTool && !c.toolIsOurs)) ? 0xffffff : kBars[i];
          const uint32_t got = colourAt(rgb, c.width, x, y);
          EXPECT_TRUE(near(got, want, 40)) << "bar " << i << " row " << row << ": " << std::hex << got << " for "
                                           << want;
        }
      }
    }
  }
  session_->kill(other);
  session_->kill(tool);
  session_->kill(bars);
}

}  // namespace
}  // namespace tal::screen
