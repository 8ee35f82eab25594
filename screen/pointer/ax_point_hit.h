#pragma once
// A minimal accessibility hit test at a screen point, system-wide or scoped to one application:
// the hit element's process, role and subrole, or an error slug.

#include <cstdint>
#include <optional>
#include <string>

#include "screen/capture/geometry.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

struct AXPointHit {
  std::optional<int32_t> pid;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> error;  // set only on failure, when the other three are empty

  // {"pid", "role", "subrole", "error"}, null for what is absent.
  OJSON json() const;
  bool operator==(const AXPointHit&) const = default;
};

class AXPointHitTesting {
 public:
  virtual ~AXPointHitTesting() = default;
  // Whether this process is trusted for accessibility.
  virtual bool trusted() const = 0;
  virtual AXPointHit systemWide(Point p) = 0;
  virtual AXPointHit application(int32_t pid, Point p) = 0;
};

// Accessibility error codes the hit tests name.
namespace AXErrorCode {
inline constexpr int32_t success = 0;
inline constexpr int32_t illegalArgument = -25201;
inline constexpr int32_t invalidElement = -25202;
inline constexpr int32_t cannotComplete = -25204;
inline constexpr int32_t apiDisabled = -25211;
inline constexpr int32_t noValue = -25212;
}  // namespace AXErrorCode

// The slug of a failed hit test: a short name for the codes a reader acts on, "ax-error-" and the
// decimal code for the rest (success without an element included).
std::string axErrorSlug(int32_t code);

}  // namespace tal::screen
