#pragma once
// Pictures read from files: WebP (libwebp) and PNG (Cairo's reader), told apart by their contents.

#include <expected>
#include <memory>
#include <string>

#include "platform/animation/layer.h"

namespace platform::animation {

enum class ImageLoadError {
  missing,  // no regular file there, or it cannot be read
  noImage,  // the file is there but holds no picture this reader decodes
};

inline constexpr int64_t kMaxImagePixels = 64 * 1024 * 1024;

std::expected<std::shared_ptr<const Image>, ImageLoadError> loadImageFile(const std::string& path);

}  // namespace platform::animation
