#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/netif/local_interfaces.h"
#include "platform/netif/path_monitor.h"
#include "platform/netif/testing/fake_sysfs.h"
#include "platform/netif/testing/private_namespace.h"

namespace platform::netif {
namespace {

namespace fs = std::filesystem;

using testing::FakeSysfs;

TEST(UsbIdentity, WalksUpToTheUsbDevice) {
  FakeSysfs sys;
  // The interface's device is the USB interface (…:1.0); the USB device is its parent.
  const auto usbInterface = sys.device("usb0", "pci0/usb1/1-1/1-1:1.0");
  const auto usbDevice = usbInterface.parent_path();
  FakeSysfs::write(usbDevice / "idVendor", "1d6b\n");
  FakeSysfs::write(usbDevice / "idProduct", "0104\n");
  FakeSysfs::write(usbDevice / "manufacturer", "Talvane\n");
  const UsbIdentityReader reader(sys.root());
  EXPECT_EQ(reader.identity("usb0"), (UsbIdentity{7531, 260, "Talvane"}));

  fs::remove(usbDevice / "manufacturer");
  EXPECT_EQ(reader.identity("usb0"), (UsbIdentity{7531, 260, std::nullopt}));
  FakeSysfs::write(usbDevice / "idProduct", "zz\n");
  EXPECT_FALSE(reader.identity("usb0")) << "unreadable product";
  fs::remove(usbDevice / "idProduct");
  EXPECT_FALSE(reader.identity("usb0")) << "no product: not a USB device";

  EXPECT_FALSE(reader.identity("eth9")) << "no such interface";
  for (const char* bad : {"..", ".", "a/b", ""}) EXPECT_FALSE(reader.identity(bad)) << bad;
}

TEST(UsbIdentity, GivesUpAfterSixteenSteps) {
  FakeSysfs sys;
  std::string deep = "top";
  for (int i = 0; i < 17; ++i) deep += "/d" + std::to_string(i);
  const auto leaf = sys.device("far", deep);
  // 17 steps above the interface's device: too far.
  fs::path usb = leaf;
  for (int i = 0; i < 17; ++i) usb = usb.parent_path();
  FakeSysfs::write(usb / "idVendor", "1d6b");
  FakeSysfs::write(usb / "idProduct", "0104");
  EXPECT_FALSE(UsbIdentityReader(sys.root()).identity("far"));
  // 16 steps: found.
  fs::path near = leaf;
  for (int i = 0; i < 16; ++i) near = near.parent_path();
  FakeSysfs::write(near / "idVendor", "1d6b");
  FakeSysfs::write(near / "idProduct", "0104");
  EXPECT_EQ(UsbIdentityReader(sys.root()).identity("far"), (UsbIdentity{7531, 260, std::nullopt}));
}

TEST(SimPathMonitors, ChangesReachLiveMonitorsOnly) {
  tal::base::VirtualScheduler sched;
  auto q = sched.makeQueue("q");
  SimPathMonitors sim;
  int a = 0, b = 0;
  auto ma = sim.start(*q, [&] { ++a; });
  auto mb = sim.start(*q, [&] { ++b; });
  sched.runUntilIdle();
  EXPECT_EQ(a, 1);  // the path as it was at the start
  sim.change();
  mb->cancel();
  sched.runUntilIdle();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(sim.live(), 1u);
}

bool hasAddress(const std::string& ifname, const std::string& address) {
  for (const auto& a : ipv4Addresses()) {
    if (a.interfaceName == ifname && a.address == address) return true;
  }
  return false;
}

TEST(LocalInterfaces, OnlyInterfacesThatAreUpAndTheirIPv4Addresses) {
  TAL_IN_PRIVATE_NAMESPACE(60);
  // A new namespace's loopback is down.
  EXPECT_FALSE(hasAddress("lo", "127.0.0.1"));
  std::string why;
  ASSERT_TRUE(testing::bringUpLoopback(&why)) << why;
  EXPECT_TRUE(hasAddress("lo", "127.0.0.1"));
  ASSERT_EQ(testing::runProgram({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}), 0);
  ASSERT_EQ(testing::runProgram({"ip", "-6", "addr", "add", "fd00::1/64", "dev", "lo"}), 0);
  std::vector<std::string> lo;
  for (const auto& a : ipv4Addresses()) {
    if (a.interfaceName == "lo") lo.push_back(a.address);
  }
  EXPECT_EQ(lo, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST(NetlinkPathMonitor, AnAddressChangeIsReported) {
  TAL_IN_PRIVATE_NAMESPACE(60);
  tal::base::ThreadQueue queue("paths");
  std::atomic<int> changes{0};
  NetlinkPathMonitors monitors;
  std::unique_ptr<PathMonitor> m;
  queue.sync([&] { m = monitors.start(queue, [&] { ++changes; }); });
  const auto waitFor = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changes.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return changes.load() >= n;
  };
  ASSERT_TRUE(waitFor(1)) << "no first report";
  queue.sync([] {});  // let the first report's burst settle
  const int before = changes.load();
  std::string why;
  ASSERT_TRUE(testing::bringUpLoopback(&why)) << why;
  EXPECT_TRUE(waitFor(before + 1)) << "link change not reported";
  queue.sync([&] { m->cancel(); });
  const int after = changes.load();
  ASSERT_EQ(testing::runProgram({"ip", "addr", "add", "127.0.0.3/8", "dev", "lo"}), 0);
  queue.sync([] {});  // the monitor's thread has ended: nothing more can be on its way
  EXPECT_EQ(changes.load(), after);
}

}  // namespace
}  // namespace platform::netif
