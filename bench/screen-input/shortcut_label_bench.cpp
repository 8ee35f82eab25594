// The tap callback's label work for one press (the three tables, the layout's character of the
// key as the X11 keyboard layer reads it from a private X server's keymap, upper-casing) beside
// xkbcommon's own key-to-UTF-8 lookup of the same key in a keymap compiled from the same names.
// Times are per press.
#include <benchmark/benchmark.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <memory>

#include "platform/keyboard/x11_keyboard.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screen/input/keyboard_layout.h"
#include "screen/input/shortcut_label.h"

namespace {

using namespace tal::screen;

struct Desktop {
  std::unique_ptr<platform::workspace::testing::XvfbSession> session;
  std::unique_ptr<platform::keyboard::X11Keyboard> keyboard;
  std::unique_ptr<KeyboardLayout> layout;

  Desktop() {
    std::string why;
    session = platform::workspace::testing::XvfbSession::start(false, &why);
    if (!session) {
      std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
      return;
    }
    keyboard = std::make_unique<platform::keyboard::X11Keyboard>(session->display().c_str());
    layout = std::make_unique<KeyboardLayout>(*keyboard);
    layout->start();
    // Making a tap reads the server's keymap.
    auto tap = keyboard->createTap([](const platform::keyboard::KeyDown&) {});
    if (!tap) layout.reset();
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void label(benchmark::State& state, KeyPress press, const char* types) {
  auto& d = desktop();
  if (!d.layout) {
    state.SkipWithError("no X server");
    return;
  }
  const std::string text = types;
  for (auto _ : state) {
    auto l = ShortcutLabel::label(
        press, false, [&](uint16_t code) { return d.layout->character(code); },
        [&] { return ShortcutLabel::isText(text); });
    benchmark::DoNotOptimize(l);
  }
}

void BM_LabelCommandLetter(benchmark::State& state) {
  label(state, KeyPress{0, true, false, false, false, false}, "");  // ⌘A: the layout names the key
}
void BM_LabelShiftCommandDigit(benchmark::State& state) {
  label(state, KeyPress{21, true, false, false, true, false}, "");  // ⇧⌘4
}
void BM_LabelReturn(benchmark::State& state) {
  label(state, KeyPress{36, false, false, false, false, false}, "");  // ↩: a table names it
}
void BM_LabelOptionTyping(benchmark::State& state) {
  label(state, KeyPress{0, false, false, true, false, false}, "a");  // ⌥ typing: no label
}
void BM_LabelPlainLetter(benchmark::State& state) {
  label(state, KeyPress{0, false, false, false, false, false}, "a");  // typing: no label
}

// The peer: xkbcommon's UTF-8 of the same key (X keycode 38) in the same layout.
void BM_XkbKeyGetUtf8(benchmark::State& state) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (keymap == nullptr) {
    state.SkipWithError("no keymap");
    if (ctx) xkb_context_unref(ctx);
    return;
  }
  xkb_state* st = xkb_state_new(keymap);
  for (auto _ : state) {
    char buf[16];
    benchmark::DoNotOptimize(xkb_state_key_get_utf8(st, 38, buf, sizeof buf));
    benchmark::DoNotOptimize(buf);
  }
  xkb_state_unref(st);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
}

BENCHMARK(BM_LabelCommandLetter);
BENCHMARK(BM_LabelShiftCommandDigit);
BENCHMARK(BM_LabelReturn);
BENCHMARK(BM_LabelOptionTyping);
BENCHMARK(BM_LabelPlainLetter);
BENCHMARK(BM_XkbKeyGetUtf8);

}  // namespace
