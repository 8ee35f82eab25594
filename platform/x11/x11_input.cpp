#include "platform/x11/x11_input.h"

#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/x11/x11_support.h"

// Xlib's request macros, _XReply, _XSetLastRequestRead and XESetWireToEventCookie; the header defines
// min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::x11 {

namespace {

// Fills a raw event's cookie with an XIRawEvent (no valuators), as libXi would.
Bool rawEventCookie(Display* display, XGenericEventCookie* cookie, xEvent* wire) {
  const auto* in = reinterpret_cast<const xXIRawEvent*>(wire);
  if (in->evtype < XI_RawKeyPress || in->evtype > XI_RawTouchEnd) return False;
  auto* out = static_cast<XIRawEvent*>(std::calloc(1, sizeof(XIRawEvent)));
  if (out == nullptr) return False;
  cookie->type = in->type & 0x7f;
  cookie->serial = _XSetLastRequestRead(display, reinterpret_cast<xGenericReply*>(wire));
  cookie->send_event = (in->type & 0x80) != 0;
  cookie->display = display;
  cookie->extension = in->extension;
  cookie->evtype = in->evtype;
  out->type = cookie->type;
  out->serial = cookie->serial;
  out->send_event = cookie->send_event;
  out->display = display;
  out->extension = in->extension;
  out->evtype = in->evtype;
  out->time = in->time;
  out->deviceid = in->deviceid;
  out->sourceid = in->sourceid;
  out->detail = static_cast<int>(in->detail);
  out->flags = static_cast<int>(in->flags);
  cookie->data = out;  // Xlib frees it with the event's data
  return True;
}

// The server's XInput 2 version, once told which version this code reads; nothing when the
// connection is lost.
std::optional<std::pair<int, int>> queryVersion(Display* dpy, int opcode) {
  LockDisplay(dpy);
  xXIQueryVersionReq* req = nullptr;
  GetReq(XIQueryVersion, req);
  if (req == nullptr) {  // Xlib had no buffer: the connection broke
    UnlockDisplay(dpy);
    return std::nullopt;
  }
  req->reqType = static_cast<uint8_t>(opcode);
  req->ReqType = X_XIQueryVersion;
  req->major_version = 2;
  req->minor_version = 2;
  xXIQueryVersionReply rep{};
  const bool answered = _XReply(dpy, reinterpret_cast<xReply*>(&rep), 0, xTrue) != 0;
  UnlockDisplay(dpy);
  SyncHandle();
  if (!answered) return std::nullopt;
  return std::pair<int, int>{rep.major_version, rep.minor_version};
}

}  // namespace

std::optional<int> xinput2Opcode(Display* display, int minMinor) {
  int opcode = 0, event = 0, error = 0;
  const bool present = askExtension(display, [&] {
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
    // 2.1 and later deliver raw events of master devices even under a grab.
    const auto version = queryVersion(display, opcode);
    return version && version->first == 2 && version->second >= minMinor;
  });
  if (!present) return std::nullopt;
  XESetWireToEventCookie(display, opcode, &rawEventCookie);
  return opcode;
}

bool selectRawEvents(Display* dpy, int opcode, std::initializer_list<int> eventTypes) {
  if (connectionLost(dpy)) return false;
  std::vector<uint32_t> mask(static_cast<size_t>((XIMaskLen(XI_LASTEVENT) + 3) / 4), 0);
  for (const int type : eventTypes) XISetMask(reinterpret_cast<unsigned char*>(mask.data()), type);
  XErrorTrap trap(dpy);
  LockDisplay(dpy);
  xXISelectEventsReq* req = nullptr;
  GetReqExtra(XISelectEvents, static_cast<int>(sizeof(xXIEventMask) + mask.size() * 4), req);
  if (req == nullptr) {
    UnlockDisplay(dpy);
    return false;
  }
  req->reqType = static_cast<uint8_t>(opcode);
  req->ReqType = X_XISelectEvents;
  req->win = static_cast<uint32_t>(DefaultRootWindow(dpy));
  req->num_masks = 1;
  auto* m = reinterpret_cast<xXIEventMask*>(req + 1);
  m->deviceid = XIAllMasterDevices;
  m->mask_len = static_cast<uint16_t>(mask.size());
  std::memcpy(m + 1, mask.data(), mask.size() * 4);
  UnlockDisplay(dpy);
  SyncHandle();
  XSync(dpy, False);
  trap.answered();
  return !trap.caught() && !connectionLost(dpy);
}

}  // namespace platform::x11
