#include "platform/text/text_recognizer.h"

#include <fmt/format.h>

namespace tal::platform {

std::string RecognizerError::description() const {
  return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, message);
}

}  // namespace tal::platform
