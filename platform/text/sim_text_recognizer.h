#pragma once
// A scripted recogniser for tests: any existing file is an image; recognition gives the lines
// or the error it was told to.

#include <optional>

#include "platform/text/text_recognizer.h"

namespace platform::text {

class SimTextRecognizer final : public TextRecognizer {
 public:
  std::vector<RecognizedLine> lines;
  std::optional<RecognizerError> failure;

  std::unique_ptr<Image> loadImage(const std::string& path) override;
  std::expected<std::vector<RecognizedLine>, RecognizerError> recognize(const Image& image) override;
};

}  // namespace platform::text
