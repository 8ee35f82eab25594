#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

std::string_view name(Permission p) {
  switch (p) {
    case Permission::screenRecording:
      return "screen-recording";
    case Permission::accessibility:
      return "accessibility";
  }
  return "unknown";
}

}  // namespace platform::privacy
