#pragma once
// A sysfs tree in a temporary folder for tests: class/net/<if>/device links into devices/…, where
// the USB device's attribute files are written by hand.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::netif::testing {

class FakeSysfs {
 public:
  FakeSysfs() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("tal-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "class" / "net");
  }
  ~FakeSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // Makes devices/<path> and links the interface's device to it.
  std::filesystem::path device(const std::string& ifname, const std::string& path) {
    const auto dev = root_ / "devices" / path;
    std::filesystem::create_directories(dev);
    std::filesystem::create_directories(root_ / "class" / "net" / ifname);
    std::filesystem::create_directory_symlink(dev, root_ / "class" / "net" / ifname / "device");
    return dev;
  }
  // A USB network device behind the interface: the interface's device is the USB interface, its
  // parent the USB device with the numbers (hexadecimal, as sysfs writes them).
  void usbDevice(const std::string& ifname, const std::string& vendorHex, const std::string& productHex,
                 const std::string* manufacturer) {
    const auto usb = device(ifname, "usb1/1-" + ifname + "/1-" + ifname + ":1.0").parent_path();
    write(usb / "idVendor", vendorHex + "\n");
    write(usb / "idProduct", productHex + "\n");
    if (manufacturer) write(usb / "manufacturer", *manufacturer + "\n");
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace platform::netif::testing
