#include "platform/x11/x11_input.h"

#include <X11/extensions/XInput2.h>

#include <vector>

#include "platform/x11/x11_support.h"

namespace platform::x11 {

std::optional<int> xinput2Opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 2;  // 2.1 and later deliver raw events of master devices even under a grab
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
  return opcode;
}

bool selectRawEvents(Display* display, std::initializer_list<int> eventTypes) {
  std::vector<unsigned char> bits(XIMaskLen(XI_LASTEVENT), 0);
  for (const int type : eventTypes) XISetMask(bits.data(), type);
  XIEventMask mask{};
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = static_cast<int>(bits.size());
  mask.mask = bits.data();
  XErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  return !trap.caught();
}

}  // namespace platform::x11
