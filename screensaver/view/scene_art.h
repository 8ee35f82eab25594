#pragma once
// The saver's two pictures, installed beside the program: the mascot Mirl ("mirl-jetpack-glide.webp")
// and the maker's wordmark ("talvane-wordmark.png").

#include <memory>
#include <string>

#include "platform/animation/layer.h"

namespace tal::screensaver {

struct SceneArt {
  using Image = platform::animation::Image;

  // Each read once, on first use; nothing when the picture is missing.
  static std::shared_ptr<const Image> mirl();
  static std::shared_ptr<const Image> wordmark();

  // One picture from `directory` (default: the running program's folder). A file that is missing
  // or cannot be read logs "saver.art: missing=<name>"; a file that holds no picture gives
  // nothing without a log line.
  static std::shared_ptr<const Image> image(const std::string& name, const std::string& extension);
  static std::shared_ptr<const Image> image(const std::string& name, const std::string& extension,
                                            const std::string& directory);
  static std::string resourceDirectory();
};

}  // namespace tal::screensaver
