#pragma once
// A desktop for accessibility tests: a private Xvfb with openbox, a private session bus
// (dbus-daemon --session; the accessibility bus and registry start on it when first asked) and a
// GTK 3 window with a button, a text entry labelled "Name", a password entry, a selectable label
// and a scrolled text view; on request also WebKitGTK 4.1 windows showing a web page. Starting it
// points this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS at them: libatspi reads both once,
// when first initialised, so a test program starts one rig and keeps it. Rigs of several test
// programs may run side by side.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/netif/testing/private_namespace.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace platform::accessibility::testing {

class AccessibilityRig {
 public:
  // Nothing when a component cannot start; then `why` says which.
  static std::unique_ptr<AccessibilityRig> start(std::string* why);
  ~AccessibilityRig();

  workspace::testing::XvfbSession& x() { return *x_; }
  const std::string& display() const { return x_->display(); }
  pid_t appPid() const { return appPid_; }

  // A window titled "Web Rig" (600x400) whose web view loads `address`; it shows once the load has
  // ended, loaded or failed. Its process, or -1 when it did not show (then `why` says so). Ended
  // with the rig.
  pid_t showWebPage(const std::string& address, std::string* why);
  // A loopback server's answer giving the page such tests show: "Web page", a heading and a
  // button "Go" at (40, 80), 200x60, at /docs/page.html with any query; 404 for anything else.
  static net::testing::LoopbackHttpServer::Reply testPage(const std::string& request);

  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // A window's client area in root coordinates, as the window list gives it: the GTK window's, or
  // that of the window of process `pid`.
  Area windowArea() const { return windowArea(appPid_); }
  Area windowArea(pid_t pid) const;

 private:
  AccessibilityRig() = default;
  std::string runtimeDir_;  // the session bus's runtime folder, where the accessibility bus listens
  std::unique_ptr<netif::testing::Process> bus_;
  std::unique_ptr<workspace::testing::XvfbSession> x_;
  pid_t appPid_ = -1;
  std::vector<pid_t> webPids_;
};

}  // namespace platform::accessibility::testing
