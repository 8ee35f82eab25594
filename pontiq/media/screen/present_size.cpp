#include "pontiq/media/screen/present_size.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace pontiq::media {

PresentSize PresentSize::fitting(double w, double h) {
  if (!std::isfinite(w) || w < 2 || !std::isfinite(h)) return {2, 2};
  if (h < 2) return {2, 2};
  const double s = std::min({1.0, maxWidth / w, maxHeight / h});
  const auto side = [](double v) {
    const int n = static_cast<int>(std::floor(v));
    return n < 3 ? 2 : n - n % 2;
  };
  return {side(w * s), side(h * s)};
}

namespace {
constexpr std::array<std::pair<PresentState, std::string_view>, 7> kWords{{
    {PresentState::picking, "picking"},
    {PresentState::presenting, "presenting"},
    {PresentState::stopped, "stopped"},
    {PresentState::cancelled, "cancelled"},
    {PresentState::replaced, "replaced"},
    {PresentState::denied, "denied"},
    {PresentState::failed, "failed"},
}};
}  // namespace

std::string_view rawValue(PresentState state) {
  for (const auto& [s, word] : kWords) {
    if (s == state) return word;
  }
  return "failed";
}

std::optional<PresentState> presentStateFrom(std::string_view raw) {
  for (const auto& [s, word] : kWords) {
    if (word == raw) return s;
  }
  return std::nullopt;
}

}  // namespace pontiq::media
