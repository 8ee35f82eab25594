// Takes of a window, a display and an area of a private Xvfb server (with openbox) through the X11
// capture layer and the FFmpeg writer; the movies' last pictures, decoded by ffmpeg, show the test
// client's colour bars where they were on screen, with the windows left out that a take leaves out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "platform/capture/x11_capture_service.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/display/x11_display_server.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/privacy/x11_permission_probe.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "screen/capture/screen_events.h"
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

// "width,height" of a movie's video stream, read by ffprobe.
std::string streamSize(const std::string& path) {
  const std::string command = "timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                              "-of csv=p=0 '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[128];
  while (fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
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

  // The X11 layers, the queues and one screen source over them.
  struct Live {
    std::unique_ptr<platform::capture::X11CaptureService> content =
        platform::capture::X11CaptureService::open(session_->display().c_str());
    std::unique_ptr<platform::display::X11DisplayServer> displays =
        platform::display::X11DisplayServer::open(session_->display().c_str());
    std::unique_ptr<platform::windows::X11WindowList> windows =
        platform::windows::X11WindowList::open(session_->display().c_str());
    platform::privacy::X11PermissionProbe permission{session_->display()};
    platform::capture::X11WindowCapture capture{session_->display()};
    platform::media::FfmpegMovieFileWriterFactory writers;
    tal::base::ThreadQueue queue{kCaptureQueueLabel};
    tal::base::ThreadQueue task{"start"};
    const tal::base::Clock& clock = tal::base::SystemClock::instance();
    std::mutex mu;
    std::string lines;
    std::shared_ptr<ScreenSource> source;

    ~Live() {
      // The source's last tasks run before the queues go.
      queue.sync([] {});
      task.sync([] {});
      source.reset();
    }
    std::string log() {
      std::lock_guard lock(mu);
      return lines;
    }
    // The start's answer, or nothing when it did not answer in time.
    std::optional<ScreenSource::StartResult> start(const CaptureSubject& subject, ScreenSourceConfig config,
                                                   int32_t ownPid, const std::string& dir) {
      if (!content || !displays || !windows) {
        ADD_FAILURE() << "no X11 layers";
        return std::nullopt;
      }
      source = ScreenSource::make(
          subject, dir, std::move(config),
          [this](const std::string& l) {
            std::lock_guard lock(mu);
            lines += l + "\n";
          },
          ScreenSource::Platform{permission, *content, capture, writers, *displays, *windows, clock, queue, task,
                                 ownPid});
      std::promise<ScreenSource::StartResult> started;
      source->start(ClockAnchor{static_cast<uint64_t>(clock.monotonicNanos()), UtcTime{1.7e9}},
                    [&](ScreenSource::StartResult r) { started.set_value(std::move(r)); });
      auto startedFuture = started.get_future();
      if (startedFuture.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the start did not answer";
        return std::nullopt;
      }
      auto result = startedFuture.get();
      EXPECT_TRUE(result.has_value()) << result.error().description() << "\n" << log();
      return result;
    }
    std::optional<CaptureReport> stop() {
      std::promise<CaptureReport> report;
      source->stop([&](CaptureReport r) { report.set_value(std::move(r)); });
      auto reportFuture = report.get_future();
      if (reportFuture.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop did not answer";
        return std::nullopt;
      }
      return reportFuture.get();
    }
  };

  // Records about half a second of the subject; the report, or nothing when the start failed.
  std::optional<CaptureReport> take(const CaptureSubject& subject, ScreenSourceConfig config, int32_t ownPid,
                                    const std::string& dir) {
    Live live;
    const auto result = live.start(subject, std::move(config), ownPid, dir);
    if (result && *result) std::this_thread::sleep_for(500ms);
    auto report = live.stop();
    if (!result || !*result) return std::nullopt;
    return report;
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

// A watched window take: the client resizes its window to an odd width, then destroys it.
TEST_F(ScreenSourceX11Test, AWatchedWindowThatResizesAndThenCloses) {
  const pid_t p = session_->spawnWithInput(TAL_X11_TEST_CLIENT, {"TalWatched", "--geometry", "320x240+100+100", "--bars"});
  ASSERT_TRUE(session_->waitForManagedClient(p));
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return (window = session_->clientWindow(p)) != 0; }));

  testing::TempDir dir;
  ScreenSourceConfig config;
  config.pixelFormat = CapturePixelFormat::bgra8;
  config.allowFormatFallback = false;
  config.geometryPollInterval = 0.1;
  config.windowFramePollInterval = 0.05;
  Live live;
  const auto started = live.start({CaptureSubject::Window{static_cast<uint32_t>(window)}}, config, getpid(),
                                  dir.path());
  ASSERT_TRUE(started && *started);

  // What the capture run prints, and when the stop request came, in one order.
  std::mutex mu;
  std::vector<std::string> printed;
  const auto print = [&](const std::string& l) {
    std::lock_guard lock(mu);
    printed.push_back(l);
  };
  const auto snapshot = [&] {
    std::lock_guard lock(mu);
    return printed;
  };
  const auto has = [&](const std::string& text) {
    const auto all = snapshot();
    return std::count(all.begin(), all.end(), text);
  };
  live.source->beginGeometryWatch(nullptr, ScreenEvents::geometryPrinter(print), ScreenEvents::targetLostPrinter(print));
  std::optional<StopReason> reason;
  live.source->waitForStop([&](StopReason r) {
    std::lock_guard lock(mu);
    reason = r;
    printed.push_back("stop");
  });

  ASSERT_TRUE(session_->tell(p, "resize 401 300"));
  const std::string resized = "SCREEN_EVENT {\"backing_scale\":1.0,\"display_id\":" +
                              std::to_string((*started)->target.displayID) +
                              ",\"event\":\"geometry\",\"frame\":{\"h\":300.0,\"w\":401.0,\"x\":100.0,\"y\":100.0},"
                              "\"kind\":\"window\",\"on_screen\":true}";
  ASSERT_TRUE(eventually([&] { return has(resized) == 1; })) << ::testing::PrintToString(snapshot());
  ASSERT_TRUE(eventually([&] { return live.log().find("geometry: updateConfiguration \u2192 402x300 ok") !=
                                      std::string::npos; }))
      << live.log();
  // Pictures at the new size reach the second movie: the frame log says so.
  ASSERT_TRUE(eventually([&] {
    return testing::readFile(dir / "frames.jsonl").find("\"seg\":1") != std::string::npos;
  })) << live.log();

  ASSERT_TRUE(session_->tell(p, "exit"));
  const std::string lost =
      R"(SCREEN_EVENT {"event":"target-lost","kind":"window","reason":"window-closed","stopping":false})";
  const std::string stopped = "stop";
  ASSERT_TRUE(eventually([&] { return has(stopped) == 1; })) << ::testing::PrintToString(snapshot()) << live.log();
  const auto report = live.stop();
  ASSERT_TRUE(report.has_value());

  const auto all = snapshot();
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(std::holds_alternative<StopReason::StreamStopped>(reason->value)) << reason->description();
  EXPECT_EQ(std::count(all.begin(), all.end(), lost), 1);
  EXPECT_LT(std::find(all.begin(), all.end(), lost), std::find(all.begin(), all.end(), stopped))
      << ::testing::PrintToString(all);
  ASSERT_EQ(report->transitions.size(), 1u) << live.log();
  EXPECT_EQ(report->transitions[0].change, GeometryChange(GeometryChange::resized));
  EXPECT_EQ(report->transitions[0].newOutput, (PixelSize{402, 300}));
  EXPECT_TRUE(report->transitions[0].reconfigured);
  EXPECT_EQ(report->configuredOutput, (PixelSize{402, 300}));
  EXPECT_TRUE(report->targetGoneAtHostNs.has_value());
  EXPECT_TRUE(report->writerErrors.empty());
  ASSERT_EQ(report->segments.size(), 2u) << live.log();
  EXPECT_EQ(streamSize(dir / "video.mov"), "320,240");
  EXPECT_EQ(streamSize(dir / "video.1.mov"), "402,300");
}

}  // namespace
}  // namespace tal::screen
