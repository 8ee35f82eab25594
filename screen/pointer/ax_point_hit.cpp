#include "screen/pointer/ax_point_hit.h"

namespace tal::screen {

OJSON AXPointHit::json() const {
  return OJSON::object({
      {"pid", pid ? OJSON::i(*pid) : OJSON::null()},
      {"role", OJSON::s(role)},
      {"subrole", OJSON::s(subrole)},
      {"error", OJSON::s(error)},
  });
}

std::string axErrorSlug(int32_t code) {
  switch (code) {
    case AXErrorCode::noValue:
      return "no-value";
    case AXErrorCode::apiDisabled:
      return "api-disabled";
    case AXErrorCode::cannotComplete:
      return "cannot-complete";
    case AXErrorCode::invalidElement:
      return "invalid-element";
    case AXErrorCode::illegalArgument:
      return "illegal-argument";
    default:
      return "ax-error-" + std::to_string(code);
  }
}

}  // namespace tal::screen
