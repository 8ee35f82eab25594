#pragma once
// The size pictures are captured and encoded at while presenting, in pixels.

#include <string>

namespace pontiq::media {

struct PresentSize {
  static constexpr int maxWidth = 1920;
  static constexpr int maxHeight = 1080;

  int width = 0;
  int height = 0;

  // "1728x1080"
  std::string description() const { return std::to_string(width) + "x" + std::to_string(height); }
  bool operator==(const PresentSize&) const = default;
};

}  // namespace pontiq::media
