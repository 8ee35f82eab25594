#pragma once
// The cursor the system shows now and the named system cursors, each a hot spot and an image.
// A cursor's image is read only when asked for: recognising a cursor by its hot spot alone costs
// no image read.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::cursor {

struct HotSpot {
  double x = 0;
  double y = 0;
  bool operator==(const HotSpot&) const = default;
};

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> argb;  // premultiplied ARGB, row by row
  bool operator==(const Image&) const = default;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual HotSpot hotSpot() const = 0;
  // Nothing when the cursor has no image data.
  virtual std::optional<Image> image() const = 0;
};

enum class SystemCursor {
  arrow,
  iBeam,
  pointingHand,
  openHand,
  closedHand,
  crosshair,
  resizeLeftRight,
  resizeUpDown,
  operationNotAllowed,
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The cursor shown now; null when there is none. Any thread.
  virtual std::shared_ptr<const Cursor> current() = 0;
  // A system cursor; null when it cannot be loaded.
  virtual std::shared_ptr<const Cursor> system(SystemCursor which) = 0;
};

// A source without cursors, for a process without a display.
class NullCursorSource final : public CursorSource {
 public:
  std::shared_ptr<const Cursor> current() override { return nullptr; }
  std::shared_ptr<const Cursor> system(SystemCursor) override { return nullptr; }
};

}  // namespace platform::cursor
