// A real recorder on a private X server with a window manager, typed at through XTest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/workspace/testing/typist.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "platform/workspace/x11_workspace.h"
#include "screen/capture/test_dir.h"
#include "screen/input/shortcut_recorder.h"


namespace tal::screen {
namespace {

using platform::workspace::testing::eventually;
using platform::workspace::testing::Typist;
using platform::workspace::testing::XvfbSession;
using testing::readFile;
using testing::TempDir;

// X keycodes of the server's evdev keymap.
constexpr unsigned kSuper = 133, kShift = 50, kA = 38, kB = 56, kC = 54, k4 = 13, kReturn = 36, kUsQ = 24;

std::vector<std::string> labels(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(readFile(dir + "/shortcuts.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["label"]);
  return out;
}

// Long enough for a press to reach the recorder's queue before the desktop changes under it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }

TEST(ShortcutRecorderX11, RecordsARealSessionsShortcuts) {
  std::string why;
  auto session = XvfbSession::start(true, &why);
  if (!session) GTEST_SKIP() << "no Xvfb with openbox: " << why;
  const std::string display = session->display();
  const pid_t editor = session->spawn(TAL_X11_TEST_CLIENT, {"Editor", "--title", "Notes", "--geometry", "400x300+50+50"});
  const pid_t other = session->spawn(TAL_X11_TEST_CLIENT, {"Other", "--geometry", "400x300+600+50"});
  ASSERT_TRUE(session->waitForManagedClient(editor)) << session->debugState();
  ASSERT_TRUE(session->waitForManagedClient(other)) << session->debugState();
  auto workspace = platform::workspace::X11Workspace::open(display.c_str());
  ASSERT_NE(workspace, nullptr);
  const auto bringToFront = [&](pid_t pid, int x, int y) {
    return eventually([&] {
      session->click(x, y);
      const auto front = workspace->frontmostApplication();
      return front && front->processIdentifier == pid;
    }, 20);
  };
  ASSERT_TRUE(bringToFront(editor, 250, 200));

  CaptureTarget target;
  target.kind = CaptureTarget::Kind::window;
  target.pid = editor;
  target.app = "Editor";
  target.title = "Notes";
  target.frame = {50, 50, 400, 300};
  TempDir dir;
  auto rec = ShortcutRecorder::createLive("take_x11", "cnv_unbound", std::nullopt, {}, display.c_str());
  const auto& clock = base::SystemClock::instance();
  const ClockAnchor anchor{static_cast<uint64_t>(clock.monotonicNanos()),
                           UtcTime{static_cast<double>(clock.wallNanos()) / 1e9}};
  ASSERT_TRUE(rec->start(target, dir.path(), anchor));
  ASSERT_TRUE(rec->isListening());
  const std::string layerDir = *rec->layerDir();
  const auto rowsReach = [&](size_t n) { return eventually([&] { return labels(layerDir).size() >= n; }, 20); };

  Typist t(display);
  ASSERT_TRUE(t.ok());
  t.chord({kShift, kSuper}, k4);  // ⇧⌘4
  t.tap(kReturn);                 // ↩
  t.tap(kA);                      // typing: no row
  t.tap(kB);
  t.down(kSuper);                 // ⌘A held: its repeats give no row
  t.down(kA);
  t.down(kA);
  t.down(kA);
  t.up(kA);
  t.up(kSuper);
  ASSERT_TRUE(rowsReach(3)) << ::testing::PrintToString(labels(layerDir));

  ASSERT_TRUE(bringToFront(other, 800, 200));
  t.chord({kSuper}, kB);  // another application has the keyboard
  settle();
  ASSERT_TRUE(bringToFront(editor, 250, 200));
  t.chord({kSuper}, kC);
  ASSERT_TRUE(rowsReach(4)) << ::testing::PrintToString(labels(layerDir));

  const pid_t setxkbmap = fork();
  if (setxkbmap == 0) {
    execlp("setxkbmap", "setxkbmap", "-display", display.c_str(), "fr", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(setxkbmap, &status, 0);
  const bool french = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (french) {
    settle();
    t.chord({kSuper}, kUsQ);  // the key at the US Q position types a on AZERTY
    ASSERT_TRUE(rowsReach(5)) << ::testing::PrintToString(labels(layerDir));
  }

  ASSERT_TRUE(rec->stop());
  std::vector<std::string> want = {"\u21E7\u2318" "4", "\u21A9", "\u2318" "A", "\u2318" "C"};
  if (french) want.push_back("\u2318" "A");
  EXPECT_EQ(labels(layerDir), want);
  const auto header = nlohmann::json::parse(readFile(layerDir + "/layer.json"));
  EXPECT_EQ(header["coverage"]["spans"].size(), 1u);
  EXPECT_TRUE(header["coverage"]["gaps"].empty());
  EXPECT_EQ(header["label"], "Keyboard shortcuts \u2014 Editor \u00B7 Notes");
  if (!french) GTEST_SKIP() << "setxkbmap could not switch the layout";
}

TEST(ShortcutRecorderX11, WithoutADisplayInputMonitoringIsMissing) {
  TempDir dir;
  auto rec = ShortcutRecorder::createLive("take_x11", "cnv_unbound", std::nullopt, {}, ":65002");
  const ClockAnchor anchor{1, UtcTime{1'767'225'600}};
  ASSERT_TRUE(rec->start(CaptureTarget{}, dir.path(), anchor));
  EXPECT_EQ(rec->outcome(), ShortcutRecorder::Outcome::unavailable("input-monitoring-missing"));
  ASSERT_TRUE(rec->stop());
}

}  // namespace
}  // namespace tal::screen
