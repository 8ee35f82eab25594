#include "platform/accessibility/accessibility.h"

#include <cmath>

#include <fmt/format.h>

namespace platform::accessibility {

bool sameElement(const Element& a, const Element& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->sameAs(*b);
}

bool Array::operator==(const Array& other) const {
  return items == other.items;
}

std::optional<double> Value::number() const {
  if (const auto* n = std::get_if<Number>(this)) return n->value;
  if (const auto* b = std::get_if<bool>(this)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

std::string Value::decimal(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

}  // namespace platform::accessibility
