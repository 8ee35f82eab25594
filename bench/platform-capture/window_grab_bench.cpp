// One picture of a 1920x1080 window as the presenter's stream takes it (its Composite picture
// through shared memory, the cursor drawn in, converted to '420v' by libswscale) beside its floor:
// the bare shared-memory read of the same window. Times are per picture.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/capture/x11_window_grabber.h"
#include "platform/video/pixel_buffer.h"
#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers' names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A private X server (no window manager, so the window keeps its full size) with one window
// painting colour bars.
struct Desktop {
  std::unique_ptr<platform::workspace::testing::XvfbSession> session;
  ::Display* display = nullptr;
  ::Window window = 0;

  Desktop() {
    session = platform::workspace::testing::XvfbSession::start(false, nullptr, "1920x1080x24");
    if (!session) return;
    session->spawn(TAL_X11_TEST_CLIENT, {"BenchBars", "--bars", "--geometry", "1920x1080+0+0"});
    display = XOpenDisplay(session->display().c_str());
    if (!display) return;
    window = session->waitForViewableWindowOfClass("BenchBars");
  }
  ~Desktop() {
    if (display) XCloseDisplay(display);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_WindowPictureTo420v(benchmark::State& state) {
  auto& d = desktop();
  if (!d.window) {
    state.SkipWithError("Xvfb with a 1920x1080 window could not start");
    return;
  }
  auto grabber = platform::capture::X11WindowGrabber::open(d.display, d.window);
  if (!grabber) {
    state.SkipWithError("the window's picture cannot be read");
    return;
  }
  auto buffer = platform::video::PixelBuffer::make(platform::video::PixelFormat::k420v, kWidth, kHeight);
  for (auto _ : state) {
    grabber->grab();
    grabber->drawCursor();
    benchmark::DoNotOptimize(grabber->convert(*buffer));
  }
  state.counters["shm"] = grabber->sharedMemory() ? 1 : 0;
}
BENCHMARK(BM_WindowPictureTo420v)->Unit(benchmark::kMillisecond);

void BM_BareSharedMemoryRead(benchmark::State& state) {
  auto& d = desktop();
  if (!d.window || !XShmQueryExtension(d.display)) {
    state.SkipWithError("Xvfb with a 1920x1080 window and MIT-SHM could not start");
    return;
  }
  XWindowAttributes a{};
  XGetWindowAttributes(d.display, d.window, &a);
  XShmSegmentInfo info{};
  XImage* image =
      XShmCreateImage(d.display, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &info, kWidth, kHeight);
  info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(d.display, &info);
  XSync(d.display, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(XShmGetImage(d.display, d.window, image, 0, 0, AllPlanes));
  }
  XShmDetach(d.display, &info);
  XDestroyImage(image);
  shmdt(info.shmaddr);
}
BENCHMARK(BM_BareSharedMemoryRead)->Unit(benchmark::kMillisecond);

}  // namespace
