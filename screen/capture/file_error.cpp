#include "screen/capture/file_error.h"

#include <cstring>

#include <fmt/format.h>

namespace tal::screen {

std::string FileError::description() const {
  return fmt::format("{} {}: {}", operation, path, std::strerror(errnoValue));
}

std::ostream& operator<<(std::ostream& os, const FileError& e) {
  return os << e.description();
}

}  // namespace tal::screen
