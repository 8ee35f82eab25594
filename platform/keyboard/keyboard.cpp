#include "platform/keyboard/keyboard.h"

namespace platform::keyboard::InputMonitoring {

std::string_view rawValue(Status s) {
  switch (s) {
    case Status::granted:
      return "granted";
    case Status::denied:
      return "denied";
    case Status::notDetermined:
      return "not-determined";
  }
  return "not-determined";
}

std::optional<Status> status(std::string_view raw) {
  for (const Status s : {Status::granted, Status::denied, Status::notDetermined}) {
    if (raw == rawValue(s)) return s;
  }
  return std::nullopt;
}

}  // namespace platform::keyboard::InputMonitoring
