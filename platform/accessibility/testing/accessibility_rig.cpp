#include "platform/accessibility/testing/accessibility_rig.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace platform::accessibility::testing {

namespace {

// A rig a test program keeps to its end (a static it never destroys) leaves its folder to this.
void removeAtExit(const std::string& folder) {
  static std::mutex m;
  static auto* folders = new std::vector<std::string>();  // deliberately kept to the end of the process
  std::lock_guard lock(m);
  if (folders->empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& f : *folders) std::filesystem::remove_all(f, ignored);
    });
  }
  folders->push_back(folder);
}

}  // namespace

std::unique_ptr<AccessibilityRig> AccessibilityRig::start(std::string* why) {
  std::unique_ptr<AccessibilityRig> rig(new AccessibilityRig());
  // The accessibility bus launcher the session bus starts puts its socket in the user's runtime
  // folder (else the cache folder), one path for every desktop of the user: rigs running side by
  // side would take each other's accessibility bus. Each gets a folder of its own.
  std::string folder = (std::filesystem::temp_directory_path() / "tal-a11y-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    if (why) *why = "no private runtime folder for the accessibility bus";
    return nullptr;
  }
  rig->runtimeDir_ = folder;
  removeAtExit(folder);
  rig->bus_ = netif::testing::Process::start(
      {"env", "XDG_RUNTIME_DIR=" + folder, "dbus-daemon", "--session", "--nofork", "--print-address"});
  if (!rig->bus_ || !rig->bus_->waitForOutput("\n", 10)) {
    if (why) *why = "dbus-daemon --session did not start";
    return nullptr;
  }
  std::string address = rig->bus_->output().substr(0, rig->bus_->output().find('\n'));
  rig->x_ = workspace::testing::XvfbSession::start(true, why);
  if (!rig->x_) return nullptr;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("DISPLAY", rig->x_->display().c_str(), 1);
  // Toolkits skip the accessibility bridge when told to; this rig is there to be read.
  ::unsetenv("NO_AT_BRIDGE");
  rig->appPid_ = rig->x_->spawnWithInput("/usr/bin/python3", {TAL_GTK_TEST_APP});
  if (rig->appPid_ <= 0 || !rig->x_->waitForManagedClient(rig->appPid_, 60)) {
    if (why) *why = "the GTK test window did not show (python3-gi with GTK 3 missing?)";
    return nullptr;
  }
  return rig;
}

pid_t AccessibilityRig::showWebPage(const std::string& address, std::string* why) {
  const pid_t pid = x_->spawnWithInput("/usr/bin/python3", {TAL_WEBKIT_TEST_APP, address});
  if (pid <= 0 || !x_->waitForManagedClient(pid, 90)) {
    if (why) *why = "the WebKitGTK test window did not show (gir1.2-webkit2-4.1 missing?)";
    if (pid > 0) x_->kill(pid);
    return -1;
  }
  webPids_.push_back(pid);
  return pid;
}

AccessibilityRig::~AccessibilityRig() {
  for (const pid_t pid : webPids_) {
    if (!x_) break;
    x_->tell(pid, "quit");
    x_->kill(pid);
  }
  if (x_ && appPid_ > 0) {
    x_->tell(appPid_, "quit");
    x_->kill(appPid_);
  }
  x_.reset();
  bus_.reset();
  std::error_code ignored;
  if (!runtimeDir_.empty()) std::filesystem::remove_all(runtimeDir_, ignored);
}

AccessibilityRig::Area AccessibilityRig::windowArea(pid_t pid) const {
  Area area;
  Display* d = XOpenDisplay(x_->display().c_str());
  if (!d) return area;
  const Window w = x_->clientWindow(pid);
  XWindowAttributes attrs;
  int rx = 0, ry = 0;
  Window child = 0;
  if (w && XGetWindowAttributes(d, w, &attrs) &&
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child)) {
    area = {rx, ry, attrs.width, attrs.height};
  }
  XCloseDisplay(d);
  return area;
}

net::testing::LoopbackHttpServer::Reply AccessibilityRig::testPage(const std::string& request) {
  using net::testing::LoopbackHttpServer;
  if (!request.starts_with("GET /docs/page.html?")) return {LoopbackHttpServer::reply(404, "")};
  return {LoopbackHttpServer::reply(
      200,
      "<!doctype html><html><head><title>Web page</title></head><body><h1 id=\"head\">Heading</h1>"
      "<button id=\"go\" style=\"position:absolute;left:40px;top:80px;width:200px;height:60px\">Go</button>"
      "</body></html>",
      "Content-Type: text/html; charset=utf-8\r\n")};
}

}  // namespace platform::accessibility::testing
