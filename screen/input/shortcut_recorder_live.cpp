// The live services of the shortcut side channel: X11 backends for the display.
#include <unistd.h>

#include "platform/keyboard/x11_keyboard.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/null_workspace.h"
#include "platform/workspace/x11_workspace.h"
#include "screen/input/shortcut_recorder.h"

namespace tal::screen {

namespace {

struct Live {
  explicit Live(const char* displayName) : keyboard(displayName), access(displayName) {}
  platform::keyboard::X11Keyboard keyboard;
  platform::keyboard::X11InputMonitoringAccess access;
  platform::keyboard::X11SecureInput secure;
  std::unique_ptr<platform::workspace::Workspace> workspace;
  std::unique_ptr<platform::windows::X11WindowList> windows;
  // Last: the queue's thread ends before what its tasks use goes away.
  base::ThreadQueue queue{std::string(ShortcutRecorder::queueLabel)};
};

}  // namespace

std::shared_ptr<ShortcutRecorder> ShortcutRecorder::createLive(std::string takeID, std::string conversationID,
                                                               std::optional<std::string> recordingRef,
                                                               const std::vector<std::string>& excludedBundleIDs,
                                                               const char* displayName) {
  auto live = std::make_shared<Live>(displayName);
  live->workspace = platform::workspace::X11Workspace::open(displayName);
  if (!live->workspace) live->workspace = std::make_unique<platform::workspace::NullWorkspace>();
  live->windows = platform::windows::X11WindowList::open(displayName);
  Live* l = live.get();
  Services services{
      base::SystemClock::instance(),
      l->queue,
      l->keyboard,
      *l->workspace,
      [l] {
        return l->windows ? TargetGeometry::onScreenWindows(*l->windows) : std::vector<TargetGeometry::WindowEntry>{};
      },
      static_cast<int32_t>(::getpid()),
      nullptr,
      live,
  };
  return create(
      std::move(takeID), std::move(conversationID), std::move(recordingRef), excludedBundleIDs,
      [l] { return l->access.status() == platform::keyboard::InputMonitoring::Status::granted; },
      [l] { return l->secure.enabled(); }, std::move(services));
}

}  // namespace tal::screen
