#pragma once
// Reads the text of one image file as one string: one recognised line per output line, in reading
// order (top to bottom, then left to right within a row), at most 2000 characters, cut only
// between lines.

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/text/text_recognizer.h"
#include "screen/focus/app_focus.h"

namespace tal::screen {

struct PinTextError {
  enum class Kind { unreadable };
  Kind kind = Kind::unreadable;
  bool operator==(const PinTextError&) const = default;
  std::string description() const { return "not a readable image"; }
};

// What recognition can fail with: the file is no image, or the recogniser's own error unchanged.
struct PinTextFailure {
  std::variant<PinTextError, platform::text::RecognizerError> error;
  std::string description() const;
};

struct PinText {
  // Characters are user-perceived characters (extended grapheme clusters); line feeds count.
  static constexpr size_t kMaxCharacters = 2000;

  struct Line {
    std::string text;
    platform::text::NormalizedRect box;  // origin lower-left, y up
    bool operator==(const Line&) const = default;
  };

  static std::expected<std::string, PinTextFailure> recognize(const std::string& path,
                                                              platform::text::TextRecognizer& recognizer);
  static std::string join(std::vector<Line> lines);
  static FocusObject line(const std::string& text);
};

}  // namespace tal::screen
