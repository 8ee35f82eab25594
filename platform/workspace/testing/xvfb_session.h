#pragma once
// Starts a private Xvfb server (display number chosen by the server), optionally with an EWMH
// window manager, for tests of X11 backends. Everything started is killed on destruction.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace::testing {

class XvfbSession {
 public:
  // Nothing when Xvfb (or the window manager, when asked for) cannot be started in time.
  static std::unique_ptr<XvfbSession> start(bool withWindowManager);
  ~XvfbSession();

  const std::string& display() const { return display_; }
  // Starts a program with DISPLAY set to this server; killed with the session.
  pid_t spawn(const std::string& path, const std::vector<std::string>& args);
  void kill(pid_t pid);
  // Waits until the window manager manages a window of that process (it is in _NET_CLIENT_LIST).
  std::string debugState() const;
  bool waitForManagedClient(pid_t pid, int timeoutSeconds = 60) const;

 private:
  XvfbSession() = default;
  std::string display_;
  std::vector<pid_t> children_;
};

}  // namespace platform::workspace::testing
