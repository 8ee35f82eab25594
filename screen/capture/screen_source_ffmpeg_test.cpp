// A synthetic take on the system clock through the FFmpeg writer, read back by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "platform/capture/sim_capture_service.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/display/sim_display_server.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/windows/sim_window_list.h"
#include "screen/capture/screen_source.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using namespace std::chrono_literals;

TEST(ScreenSourceFfmpegTest, SyntheticTakeIsAMain10MovieWithOneRowPerFrame) {
  testing::TempDir dir;
  tal::base::ThreadQueue queue(kCaptureQueueLabel);
  tal::base::ThreadQueue task("start");
  platform::privacy::SimPermissionProbe permission;
  platform::capture::SimCaptureService content;
  platform::capture::SimWindowCapture capture;
  platform::media::FfmpegMovieFileWriterFactory writers;
  platform::display::SimDisplayServer displays;
  platform::windows::SimWindowList windows;
  displays.plug(platform::display::SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  const auto& clock = tal::base::SystemClock::instance();

  auto source = ScreenSource::make({CaptureSubject::Synthetic{{640, 480}}}, dir.path(), ScreenSourceConfig{},
                                   [](const std::string&) {},
                                   ScreenSource::Platform{permission, content, capture, writers, displays, windows, clock, queue,
                                                          task, 4242});
  const ClockAnchor provisional{static_cast<uint64_t>(clock.monotonicNanos()),
                                UtcTime{static_cast<double>(clock.wallNanos()) / 1e9}};
  std::promise<ScreenSource::StartResult> startedPromise;
  source->start(provisional, [&](ScreenSource::StartResult r) { startedPromise.set_value(std::move(r)); });
  auto startedFuture = startedPromise.get_future();
  ASSERT_EQ(startedFuture.wait_for(60s), std::future_status::ready);
  const auto started = startedFuture.get();
  ASSERT_TRUE(started.has_value()) << started.error().description();

  std::this_thread::sleep_for(2s);
  std::promise<StopReason> stopPromise;
  source->waitForStop([&](StopReason r) { stopPromise.set_value(std::move(r)); });
  source->requestStop(StopReason{StopReason::Duration{2}});
  auto stopFuture = stopPromise.get_future();
  ASSERT_EQ(stopFuture.wait_for(60s), std::future_status::ready);
  std::promise<CaptureReport> reportPromise;
  source->stop([&](CaptureReport r) { reportPromise.set_value(std::move(r)); });
  auto reportFuture = reportPromise.get_future();
  ASSERT_EQ(reportFuture.wait_for(120s), std::future_status::ready);
  const CaptureReport report = reportFuture.get();

  ASSERT_TRUE(report.anchor.has_value());
  EXPECT_EQ(*report.anchor, started->anchor);
  EXPECT_TRUE(report.writerErrors.empty()) << report.writerErrors.front();
  EXPECT_EQ(report.pixelFormat, CapturePixelFormat::rgbaHalf);
  EXPECT_GT(report.counters.written, 5);
  // t0 on the wall clock comes from the provisional anchor, never from a second reading.
  EXPECT_NEAR(report.anchor->t0UTC.secondsSince1970,
              provisional.t0UTC.secondsSince1970 +
                  static_cast<double>(report.anchor->t0HostNs - provisional.t0HostNs) / 1e9,
              1e-6);

  std::vector<nlohmann::json> rows;
  std::istringstream in(testing::readFile(dir / "frames.jsonl"));
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(static_cast<int64_t>(rows.size()), report.counters.written);
  EXPECT_EQ(testing::readFile(dir / "frames.jsonl").rfind(R"({"i":0,"pts_ms":0.000,)", 0), 0u);
  EXPECT_EQ(rows[0]["t_utc"], RFC3339::string(report.anchor->t0UTC));
  EXPECT_EQ(rows[0]["t_host_ns"].get<uint64_t>(), report.anchor->t0HostNs);

  const auto probe = platform::media::testing::probeMovie(dir / "video.mov");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->errors, "");
  EXPECT_EQ(probe->codecName, "hevc");
  EXPECT_EQ(probe->profile, "Main 10");
  EXPECT_EQ(probe->width, 640);
  EXPECT_EQ(probe->height, 480);
  EXPECT_EQ(probe->decodedFrames, report.counters.written);
  ASSERT_EQ(probe->packets.size(), rows.size());
  ASSERT_EQ(probe->timeBase, "1/90000");
  std::vector<int64_t> pts;
  for (const auto& p : probe->packets) pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(pts[i]) / 90.0, rows[i]["pts_ms"].get<double>(), 0.02) << "frame " << i;
  }
}

}  // namespace
}  // namespace tal::screen
