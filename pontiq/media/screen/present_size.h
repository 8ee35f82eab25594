#pragma once
// The size pictures are captured and encoded at while presenting, in pixels, and the states of a
// presenting run.

#include <optional>
#include <string>
#include <string_view>

namespace pontiq::media {

struct PresentSize {
  static constexpr int maxWidth = 1920;
  static constexpr int maxHeight = 1080;

  int width = 0;
  int height = 0;

  // "1728x1080"
  std::string description() const { return std::to_string(width) + "x" + std::to_string(height); }
  bool operator==(const PresentSize&) const = default;

  // A window of the given pixel size fitted into 1920x1080 keeping its aspect, never scaled up,
  // with even sides of at least 2 (what the encoder takes); 2x2 for a size that is not a picture.
  static PresentSize fitting(double pixelWidth, double pixelHeight);
};

enum class PresentState { picking, presenting, stopped, cancelled, replaced, denied, failed };

std::string_view rawValue(PresentState state);
std::optional<PresentState> presentStateFrom(std::string_view raw);
inline bool isTerminal(PresentState state) {
  return state != PresentState::picking && state != PresentState::presenting;
}

}  // namespace pontiq::media
