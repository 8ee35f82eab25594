// Naming the current cursor under Xvfb, beside its floor: one bare XFixes fetch of the cursor
// image. Over a window showing the theme's text cursor the name costs the fetch, a digest of the
// image and a catalogue lookup; over the bare root the hot spot alone rules it out.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/cursor/x11_cursor_source.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screen/pointer/cursor_namer.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers' names.
#include "platform/x11/x11_cursor_image.h"

namespace {

using platform::workspace::testing::eventually;

struct Desktop {
  std::unique_ptr<platform::workspace::testing::XvfbSession> session;
  std::unique_ptr<platform::cursor::X11CursorSource> source;
  std::unique_ptr<tal::screen::CursorNamer> namer;
  bool ready = false;

  Desktop() {
    session = platform::workspace::testing::XvfbSession::start(false);
    if (!session) return;
    session->spawn(TAL_X11_TEST_CLIENT, {"BenchCursor", "--geometry", "200x100+10+10", "--cursor", "text"});
    source = platform::cursor::X11CursorSource::open(session->display().c_str());
    if (!source) return;
    namer = std::make_unique<tal::screen::CursorNamer>(*source);
    session->movePointer(50, 50);
    ready = eventually([&] { return namer->current() == "ibeam"; });
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void BM_BareXFixesFetch(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) {
    state.SkipWithError("Xvfb with a test window could not start");
    return;
  }
  Display* display = XOpenDisplay(d.session->display().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(platform::x11::currentCursorImage(display));
  XCloseDisplay(display);
}
BENCHMARK(BM_BareXFixesFetch)->Unit(benchmark::kMicrosecond);

void BM_NameCurrentCursor(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ready) {
    state.SkipWithError("Xvfb with a test window could not start");
    return;
  }
  const int x = state.range(0) == 0 ? 50 : 700;
  d.session->movePointer(x, 50);
  const char* expected = state.range(0) == 0 ? "ibeam" : "other";
  if (!eventually([&] { return d.namer->current() == expected; })) {
    state.SkipWithError("the cursor did not change");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(d.namer->current());
  state.SetLabel(expected);
}
BENCHMARK(BM_NameCurrentCursor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
