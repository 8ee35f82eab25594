#include "platform/windows/window_list.h"

#include <cmath>
#include <limits>

namespace platform::windows {

namespace {
template <typename T>
const T* at(const Record& r, std::string_view key) {
  const auto it = r.find(key);
  return it == r.end() ? nullptr : std::get_if<T>(&it->second.v);
}
}  // namespace

std::optional<double> numberAt(const Record& r, std::string_view key) {
  const auto* v = at<double>(r, key);
  return v ? std::optional(*v) : std::nullopt;
}

namespace {
template <typename I>
std::optional<I> integerAt(const Record& r, std::string_view key) {
  const auto n = numberAt(r, key);
  // Both bounds as doubles: the upper one is exclusive (2^63 is exact, 2^63 - 1 is not).
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (!n || !(*n >= lo && *n < hi) || std::trunc(*n) != *n) return std::nullopt;
  return static_cast<I>(*n);
}
}  // namespace

std::optional<uint32_t> uint32At(const Record& r, std::string_view key) {
  return integerAt<uint32_t>(r, key);
}

std::optional<int32_t> int32At(const Record& r, std::string_view key) {
  return integerAt<int32_t>(r, key);
}

std::optional<int64_t> int64At(const Record& r, std::string_view key) {
  return integerAt<int64_t>(r, key);
}

std::optional<std::string> textAt(const Record& r, std::string_view key) {
  const auto* v = at<std::string>(r, key);
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<bool> booleanAt(const Record& r, std::string_view key) {
  const auto* v = at<bool>(r, key);
  return v ? std::optional(*v) : std::nullopt;
}

const Record* recordAt(const Record& r, std::string_view key) {
  return at<Record>(r, key);
}

Record boundsRecord(double x, double y, double width, double height) {
  return Record{{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}};
}

std::optional<Bounds> rectangle(const Record& bounds) {
  const auto x = numberAt(bounds, "X");
  const auto y = numberAt(bounds, "Y");
  const auto w = numberAt(bounds, "Width");
  const auto h = numberAt(bounds, "Height");
  if (!x || !y || !w || !h) return std::nullopt;
  if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*w) || !std::isfinite(*h)) return std::nullopt;
  return Bounds{*x, *y, *w, *h};
}

}  // namespace platform::windows
