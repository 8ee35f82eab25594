#include "screensaver/view/scene_art.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/animation/image_file.h"

namespace tal::screensaver {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& errorLog() {
  static std::function<void(std::string_view)> log;
  return log;
}

void logError(const std::string& line) {
  std::lock_guard lock(logMutex());
  if (errorLog()) {
    errorLog()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

void SceneArt::setErrorLog(std::function<void(std::string_view line)> log) {
  std::lock_guard lock(logMutex());
  errorLog() = std::move(log);
}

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
  if (loaded.error() == platform::animation::ImageLoadError::missing) logError("saver.art: missing=" + name);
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
