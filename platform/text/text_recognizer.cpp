#include "platform/text/text_recognizer.h"

#include <fmt/format.h>

namespace platform::text {

std::string RecognizerError::description() const {
  return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, message);
}

}  // namespace platform::text
