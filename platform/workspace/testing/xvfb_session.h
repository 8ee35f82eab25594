#pragma once
// Starts a private Xvfb server (display number chosen by the server), optionally with an EWMH
// window manager, for tests of X11 backends. Everything started is killed on destruction.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::workspace::testing {

// Polls the condition until it holds or the time is up: an X server answers asynchronously and a
// window manager acts when it will. True when it held.
bool eventually(const std::function<bool()>& condition, int timeoutSeconds = 30);

class XvfbSession {
 public:
  // Nothing when Xvfb (or the window manager, when asked for) cannot be started in time; then
  // `why`, when given, says what failed. `screen` is Xvfb's WxHxDepth.
  static std::unique_ptr<XvfbSession> start(bool withWindowManager, std::string* why = nullptr,
                                            const std::string& screen = "1280x800x24");
  ~XvfbSession();

  const std::string& display() const { return display_; }
  // Starts a program with DISPLAY set to this server; killed with the session.
  // Its standard input is /dev/null.
  pid_t spawn(const std::string& path, const std::vector<std::string>& args);
  // The same, with a pipe to its standard input for tell().
  pid_t spawnWithInput(const std::string& path, const std::vector<std::string>& args);
  // Writes one line (a newline is added) to the standard input of a program started with
  // spawnWithInput; false when it cannot be written.
  bool tell(pid_t pid, const std::string& line);
  void kill(pid_t pid);
  // Ends the X server at once (SIGKILL), as a crash would: every client's connection breaks. The
  // programs started on it stay the session's.
  void killServer();
  // A new server (killing the one running) on the same display number, with a window manager when the
  // session started with one: a display that came back. False when it could not start (another server
  // may have taken the number meanwhile); `why` then says what failed.
  bool restartServer(std::string* why = nullptr);
  // Stops the X server (SIGSTOP), as a frozen one: it keeps every connection and answers none of them.
  // The session continues it before it ends its programs.
  void stopServer();
  void continueServer();
  // Waits until the window manager manages a window of that process (it is in _NET_CLIENT_LIST).
  std::string debugState() const;
  bool waitForManagedClient(pid_t pid, int timeoutSeconds = 60) const;
  // The client window the window manager lists for that process; 0 when there is none.
  unsigned long clientWindow(pid_t pid) const;
  // Waits until a top-level window whose WM_CLASS class is `cls` shows (no window manager needed);
  // the window, or 0 when none did in time.
  unsigned long waitForViewableWindowOfClass(const std::string& cls, int timeoutSeconds = 30) const;
  // Waits until the window is viewable (or, with `viewable` false, exists but is not: unmapped, minimised,
  // or in an unmapped frame), at that size when one is given (0: any).
  bool waitForWindowState(unsigned long window, bool viewable, int width = 0, int height = 0,
                          int timeoutSeconds = 30) const;
  // Waits until some client holds the pointer grabbed (as a picker does while it is up).
  bool waitForPointerGrab(int timeoutSeconds = 30) const;
  // Synthetic input through XTest: a left click at a root position, a key by its keysym name.
  void click(int x, int y) const;
  // The pointer to a root position; one button (1 left, 2 middle, 3 right, 4-7 wheel) down or up.
  void movePointer(int x, int y) const;
  void buttonDown(unsigned int button) const;
  void buttonUp(unsigned int button) const;
  void pressKey(const char* keysymName) const;
  // Types printable ASCII text key by key (with Shift where the keymap needs it).
  void typeText(std::string_view text) const;

 private:
  XvfbSession() = default;
  bool startServer(const std::string& display, std::string* why);
  std::string screen_;
  bool windowManager_ = false;
  std::string display_;
  pid_t server_ = -1;  // until it is killed
  std::vector<pid_t> children_;
  std::map<pid_t, int> inputs_;  // write ends of the standard-input pipes
};

}  // namespace platform::workspace::testing
