#include "screensaver/view/scene_art.h"

#include <unistd.h>

#include <filesystem>

#include "platform/animation/image_file.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {

std::string SceneArt::resourceDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

std::shared_ptr<const SceneArt::Image> SceneArt::image(const std::string& name, const std::string& extension) {
  return image(name, extension, resourceDirectory());
}

std::shared_ptr<const SceneArt::Image> SceneArt::image(const std::string& name, const std::string& extension,
                                                       const std::string& directory) {
  const auto loaded = platform::animation::loadImageFile(directory + "/" + name + "." + extension);
  if (loaded) return *loaded;
  if (loaded.error() == platform::animation::ImageLoadError::missing) SaverLog::error("saver.art: missing=" + name);
  return nullptr;
}

std::shared_ptr<const SceneArt::Image> SceneArt::mirl() {
  static const auto picture = image("mirl-jetpack-glide", "webp");
  return picture;
}

std::shared_ptr<const SceneArt::Image> SceneArt::wordmark() {
  static const auto picture = image("talvane-wordmark", "png");
  return picture;
}

}  // namespace tal::screensaver
