// One picture of a 1920x1080 display region as a screen take's stream takes it (the root read
// through shared memory, or composed from the top-level pictures without a left-out window, the
// cursor drawn in, written 1:1 into each capture format) beside its peer: ffmpeg's x11grab reading
// the same region as fast as it can and converting it to 10-bit 4:2:0 (p010le). Times are per picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/capture/x11_display_grabber.h"
#include "platform/video/pixel_buffer.h"
#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers' names.
#include <X11/Xlib.h>

namespace {

using platform::video::PixelFormat;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A private X server with a window painting colour bars over the whole screen and a small one above
// it (the window a composed picture leaves out).
struct Desktop {
  std::unique_ptr<platform::workspace::testing::XvfbSession> session;
  ::Display* display = nullptr;
  ::Window small = 0;

  Desktop() {
    session = platform::workspace::testing::XvfbSession::start(false, nullptr, "1920x1080x24");
    if (!session) return;
    session->spawn(TAL_X11_TEST_CLIENT, {"BenchBars", "--bars", "--geometry", "1920x1080+0+0"});
    session->spawn(TAL_X11_TEST_CLIENT, {"BenchSmall", "--geometry", "200x200+100+100"});
    display = XOpenDisplay(session->display().c_str());
    if (!display) return;
    platform::workspace::testing::eventually([&] {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
      if (count >= 2) small = children[count - 1];
      if (children) XFree(children);
      return small != 0;
    });
  }
  ~Desktop() {
    if (display) XCloseDisplay(display);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void grabInto(benchmark::State& state, PixelFormat format, bool leaveOut) {
  auto& d = desktop();
  if (!d.small) {
    state.SkipWithError("Xvfb with its windows could not start");
    return;
  }
  platform::capture::ContentFilter filter;
  filter.kind = platform::capture::ContentFilter::Kind::displayExcludingWindows;
  filter.contentRect = {0, 0, kWidth, kHeight};
  if (leaveOut) filter.excludedWindows = {static_cast<uint32_t>(d.small)};
  auto grabber = platform::capture::X11DisplayGrabber::open(d.display, filter, filter.contentRect);
  if (!grabber) {
    state.SkipWithError("the display cannot be read");
    return;
  }
  auto buffer = platform::video::PixelBuffer::make(format, kWidth, kHeight);
  for (auto _ : state) {
    grabber->grab();
    grabber->drawCursor();
    benchmark::DoNotOptimize(grabber->convert(*buffer));
  }
}

void BM_DisplayToBGRA(benchmark::State& state) { grabInto(state, PixelFormat::kBGRA, false); }
void BM_DisplayToRGhA(benchmark::State& state) { grabInto(state, PixelFormat::kRGhA, false); }
void BM_DisplayTox420(benchmark::State& state) { grabInto(state, PixelFormat::kx420, false); }
void BM_DisplayComposedToBGRA(benchmark::State& state) { grabInto(state, PixelFormat::kBGRA, true); }
BENCHMARK(BM_DisplayToBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayToRGhA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayTox420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayComposedToBGRA)->Unit(benchmark::kMillisecond);

// The peer: ffmpeg grabbing 120 pictures of the same region at an unreachable rate, so it reads
// back to back; the time of a run divided by its pictures (its start-up included).
void BM_FfmpegX11grabToP010(benchmark::State& state) {
  auto& d = desktop();
  if (!d.small) {
    state.SkipWithError("Xvfb with its windows could not start");
    return;
  }
  constexpr int kPictures = 120;
  const std::string command = "timeout 120 ffmpeg -v error -f x11grab -draw_mouse 1 -framerate 1000 -video_size " +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + d.session->display() +
                              " -frames:v " + std::to_string(kPictures) + " -pix_fmt p010le -f null - 2>&1";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (rc != 0) {
      state.SkipWithError("ffmpeg x11grab failed");
      return;
    }
    state.SetIterationTime(took.count() / kPictures);
  }
}
BENCHMARK(BM_FfmpegX11grabToP010)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
