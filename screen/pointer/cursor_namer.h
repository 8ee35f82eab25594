#pragma once
// Names the cursor the system shows: the nine standard system cursors are recognised by a
// fingerprint of their image and hot spot, every other cursor is "other". The catalogue of
// fingerprints is built once, on the first lookup that can build it.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cursor/cursor_source.h"

namespace tal::screen {

class CursorNamer final {
 public:
  static constexpr std::string_view unknownName = "other";

  // The hot spot and a SHA-256 digest (64 lower-case hex digits) of the image: its width, height
  // and ARGB pixels, each as a 32-bit big-endian number.
  struct Fingerprint {
    double hotSpotX = 0;
    double hotSpotY = 0;
    std::string digest;
    bool operator==(const Fingerprint&) const = default;
    // +0 and -0 order as one value, as they compare equal.
    bool operator<(const Fingerprint& o) const;
  };

  // The system cursors in catalogue order; an earlier name wins a shared fingerprint.
  static constexpr std::array<std::pair<std::string_view, platform::cursor::SystemCursor>, 9> named = {{
      {"arrow", platform::cursor::SystemCursor::arrow},
      {"ibeam", platform::cursor::SystemCursor::iBeam},
      {"pointing-hand", platform::cursor::SystemCursor::pointingHand},
      {"open-hand", platform::cursor::SystemCursor::openHand},
      {"closed-hand", platform::cursor::SystemCursor::closedHand},
      {"crosshair", platform::cursor::SystemCursor::crosshair},
      {"resize-left-right", platform::cursor::SystemCursor::resizeLeftRight},
      {"resize-up-down", platform::cursor::SystemCursor::resizeUpDown},
      {"not-allowed", platform::cursor::SystemCursor::operationNotAllowed},
  }};

  explicit CursorNamer(platform::cursor::CursorSource& source) : source_(source) {}

  // The process-wide namer over the live cursors of $DISPLAY (none without a display).
  static CursorNamer& shared();

  // The name of the cursor shown now; nothing without a cursor or a catalogue.
  std::optional<std::string> current();
  // The name of that cursor; nothing without a catalogue or when the cursor has no image.
  std::optional<std::string> name(const platform::cursor::Cursor& cursor);

  // Nothing when the cursor has no image.
  static std::optional<Fingerprint> fingerprint(const platform::cursor::Cursor& cursor);
  static std::string digest(const platform::cursor::Image& image);

 private:
  // Under mu_: false when a system cursor could not be loaded (nothing is kept; the next lookup
  // tries again).
  bool ensureCatalog();
  std::optional<std::string> lookup(const platform::cursor::Cursor& cursor);

  platform::cursor::CursorSource& source_;
  std::mutex mu_;
  std::optional<std::map<Fingerprint, std::string>> catalog_;
  std::set<std::pair<double, double>> hotSpots_;
};

}  // namespace tal::screen
