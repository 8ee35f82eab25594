// One read of the X11 window list with 50 client windows under openbox, beside its floor: the
// bare round trips of XQueryTree on the root and one attribute read per top-level window. Times
// are per whole list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers' names.
#include <X11/Xlib.h>

namespace {

constexpr int kClients = 50;

struct Desktop {
  std::unique_ptr<platform::workspace::testing::XvfbSession> session;
  bool ready = false;

  Desktop() {
    session = platform::workspace::testing::XvfbSession::start(true);
    if (!session) return;
    std::vector<pid_t> pids;
    for (int i = 0; i < kClients; ++i) {
      const std::string geometry = "200x150+" + std::to_string(10 * i) + "+" + std::to_string(8 * i);
      pids.push_back(session->spawn(TAL_X11_TEST_CLIENT, {"Bench" + std::to_string(i), "--geometry", geometry}));
    }
    for (pid_t p : pids) {
      if (!session->waitForManagedClient(p)) return;
    }
    ready = true;
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_WindowListRead(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) {
    state.SkipWithError("Xvfb with openbox and 50 clients could not start");
    return;
  }
  auto list = platform::windows::X11WindowList::open(d.session->display().c_str());
  size_t count = 0;
  for (auto _ : state) {
    const auto records = list->list({});
    count = records ? records->size() : 0;
    benchmark::DoNotOptimize(records);
  }
  state.counters["windows"] = static_cast<double>(count);
}
BENCHMARK(BM_WindowListRead)->Unit(benchmark::kMillisecond);

void BM_BareRoundTrips(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) {
    state.SkipWithError("Xvfb with openbox and 50 clients could not start");
    return;
  }
  Display* display = XOpenDisplay(d.session->display().c_str());
  const Window root = DefaultRootWindow(display);
  unsigned int count = 0;
  for (auto _ : state) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    XQueryTree(display, root, &r, &parent, &kids, &n);
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(display, kids[i], &a);
      benchmark::DoNotOptimize(a);
    }
    if (kids) XFree(kids);
    count = n;
  }
  state.counters["top_levels"] = count;
  XCloseDisplay(display);
}
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace
