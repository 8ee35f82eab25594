#pragma once
// Text recognition in an image: one recognised line per observation with its bounding box
// normalised to the image (both axes 0 to 1, origin at the lower-left corner, y growing upward).
// Stands in for the platform's vision service.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::text {

struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NormalizedRect&) const = default;
};

struct RecognizedLine {
  std::string text;
  NormalizedRect box;
};

// An error of the recogniser itself, in one stable form: domain, code and message.
struct RecognizerError {
  std::string domain;
  int code = 0;
  std::string message;
  std::string description() const;
};

// A decoded image, the first frame or page of its file, pixels as stored (no orientation tag is
// applied). Opaque: only a recogniser reads it.
class Image {
 public:
  virtual ~Image() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // The first image of the file; nothing when the file cannot be opened, is not image data,
  // holds no image, or is larger than the recogniser accepts.
  virtual std::unique_ptr<Image> loadImage(const std::string& path) = 0;
  // Recognised lines in the recogniser's order (accurate recognition, language correction on).
  virtual std::expected<std::vector<RecognizedLine>, RecognizerError> recognize(const Image& image) = 0;
};

}  // namespace platform::text
