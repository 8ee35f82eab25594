#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

std::string_view name(Permission p) {
  switch (p) {
    case Permission::screenRecording:
      return "screen-recording";
    case Permission::accessibility:
      return "accessibility";
    case Permission::inputMonitoring:
      return "input-monitoring";
  }
  return "unknown";
}

}  // namespace platform::privacy
