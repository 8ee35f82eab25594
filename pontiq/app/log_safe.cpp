#include "pontiq/app/log_safe.h"

#include "pontiq/core/unicode.h"

namespace pontiq::app {

std::string logSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char32_t c : core::decodeUTF8(value)) {
    if (c == U' ' || core::isControl(c)) {
      out.push_back('_');
    } else {
      core::appendUTF8(out, c);
    }
  }
  return core::prefixCharacters(out, 64);
}

}  // namespace pontiq::app
