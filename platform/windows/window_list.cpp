#include "platform/windows/window_list.h"

#include <cmath>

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
