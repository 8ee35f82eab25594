#include "platform/text/sim_text_recognizer.h"

#include <sys/stat.h>

namespace platform::text {
namespace {
class SimImage final : public Image {
 public:
  uint32_t width() const override { return 1; }
  uint32_t height() const override { return 1; }
};
}  // namespace

std::unique_ptr<Image> SimTextRecognizer::loadImage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  return std::make_unique<SimImage>();
}

std::expected<std::vector<RecognizedLine>, RecognizerError> SimTextRecognizer::recognize(const Image&) {
  if (failure) return std::unexpected(*failure);
  return lines;
}

}  // namespace platform::text
