#include "platform/dnssd/testing/avahi_daemon.h"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace platform::dnssd::testing {
namespace {

using netif::testing::Process;

constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";

bool mountTmpfs(const std::string& dir, std::string* why) {
  ::mkdir(dir.c_str(), 0755);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    *why = "cannot mount a tmpfs over " + dir + " (a private mount namespace is needed)";
    return false;
  }
  return true;
}

// The daemon is there once a client can reach it over the bus.
bool waitForResponder(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* c =
        avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    const bool running = c != nullptr && avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING;
    if (c) avahi_client_free(c);
    avahi_simple_poll_free(poll);
    if (running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

std::unique_ptr<AvahiDaemon> AvahiDaemon::start(std::string* why) {
  if (!netif::testing::inPrivateNamespace()) {
    *why = "the responder runs only inside a private namespace";
    return nullptr;
  }
  if (::access("/usr/sbin/avahi-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    *why = "avahi-daemon or dbus-daemon is not installed (scripts/install-deps)";
    return nullptr;
  }
  if (!netif::testing::bringUpLoopback(why)) return nullptr;
  if (!mountTmpfs("/run/dbus", why) || !mountTmpfs("/run/avahi-daemon", why)) return nullptr;
  std::unique_ptr<AvahiDaemon> d(new AvahiDaemon());
  d->dir_ = "/run/avahi-daemon";
  {
    std::ofstream conf(d->dir_ + "/test.conf");
    conf << "[server]\nhost-name=talvane-test\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
            "ratelimit-burst=1000\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
            "publish-workstation=no\n";
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kBusSocket).c_str(), 1);
  d->bus_ = Process::start({"dbus-daemon", "--system", "--nofork", "--nopidfile",
                            std::string("--address=unix:path=") + kBusSocket, "--print-address"});
  if (!d->bus_ || !d->bus_->waitForOutput("unix:path=", 10)) {
    *why = "the private system bus did not start: " + (d->bus_ ? d->bus_->output() : std::string());
    return nullptr;
  }
  if (!d->startResponder(why)) return nullptr;
  return d;
}

bool AvahiDaemon::startResponder(std::string* why) {
  avahi_ = Process::start(
      {"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f", dir_ + "/test.conf"});
  if (!avahi_ || !waitForResponder(15)) {
    *why = "avahi-daemon did not come up: " + (avahi_ ? avahi_->output() : std::string());
    return false;
  }
  return true;
}

std::unique_ptr<Process> AvahiDaemon::publish(const std::string& name, const std::string& type, int port,
                                              const std::vector<std::string>& txt) {
  std::vector<std::string> argv = {"avahi-publish", "-s", name, type, std::to_string(port)};
  argv.insert(argv.end(), txt.begin(), txt.end());
  auto p = Process::start(argv);
  if (!p || !p->waitForOutput("Established", 15)) return nullptr;
  return p;
}

void AvahiDaemon::stopResponder() {
  if (avahi_) avahi_->stop();
}

AvahiDaemon::~AvahiDaemon() {
  if (avahi_) avahi_->stop();
  if (bus_) bus_->stop();
  // The tmpfs mounts vanish with the private mount namespace.
}

}  // namespace platform::dnssd::testing
