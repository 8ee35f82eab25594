#pragma once
// Text recognition with Tesseract (English), images decoded with libpng (PNG) and Leptonica (JPEG,
// TIFF and the other formats it reads).

#include "platform/text/text_recognizer.h"

namespace platform::text {

class TesseractRecognizer final : public TextRecognizer {
 public:
  // Images with more pixels than this are refused as unreadable rather than decoded.
  static constexpr uint64_t kMaxPixels = 100'000'000;
  // An image file larger than this is not read at all.
  static constexpr uint64_t kMaxFileBytes = 512ull << 20;

  std::unique_ptr<Image> loadImage(const std::string& path) override;
  std::expected<std::vector<RecognizedLine>, RecognizerError> recognize(const Image& image) override;
};

}  // namespace platform::text
