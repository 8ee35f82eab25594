#pragma once
// The window server's window list: every window as a record of key→value pairs, front to back.
//
// A record carries what the server knows of one window under fixed key names; any key may be
// missing and a value may be of an unexpected type, so readers check both and fall back to their
// own defaults. Bounds are a nested record with the keys X, Y, Width and Height, in global display
// points (origin at the top-left corner of the main display, y downward).

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/display/display_server.h"

namespace platform::windows {

// Rectangles are the display layer's: both speak global display points.
using platform::display::Bounds;
using WindowID = uint32_t;

struct Value;
using Record = std::map<std::string, Value, std::less<>>;

// A number, a text, a boolean or a nested record.
struct Value {
  std::variant<double, std::string, bool, Record> v;

  Value(double d) : v(d) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v(static_cast<double>(i)) {}
  Value(bool b) : v(b) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Record r) : v(std::move(r)) {}

  bool operator==(const Value&) const = default;
};

// Key names of a window record.
inline constexpr std::string_view kWindowNumber = "kCGWindowNumber";
inline constexpr std::string_view kWindowBounds = "kCGWindowBounds";
inline constexpr std::string_view kWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr std::string_view kWindowOwnerName = "kCGWindowOwnerName";
inline constexpr std::string_view kWindowName = "kCGWindowName";
inline constexpr std::string_view kWindowLayer = "kCGWindowLayer";
inline constexpr std::string_view kWindowAlpha = "kCGWindowAlpha";
inline constexpr std::string_view kWindowIsOnscreen = "kCGWindowIsOnscreen";

// The layer of desktop elements (the desktop picture and icons): below every other window.
inline constexpr int64_t kDesktopLayer = -2147483623;

// Typed reads of one key: nothing when the key is missing or holds another type.
std::optional<double> numberAt(const Record& r, std::string_view key);
// A number read as an integer of the given width: nothing unless it is whole and in range.
std::optional<uint32_t> uint32At(const Record& r, std::string_view key);
std::optional<int32_t> int32At(const Record& r, std::string_view key);
std::optional<int64_t> int64At(const Record& r, std::string_view key);
std::optional<std::string> textAt(const Record& r, std::string_view key);
std::optional<bool> booleanAt(const Record& r, std::string_view key);
const Record* recordAt(const Record& r, std::string_view key);

// The nested bounds record of a rectangle.
Record boundsRecord(double x, double y, double width, double height);

// A bounds record read back: X, Y, Width and Height must all be finite numbers.
std::optional<Bounds> rectangle(const Record& bounds);

enum class Scope {
  onScreen,  // windows the server shows now
  all,       // also unmapped, hidden and off-screen windows
};

struct ListOptions {
  Scope scope = Scope::onScreen;
  bool excludeDesktopElements = true;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows front to back; nothing when the list cannot be read.
  virtual std::optional<std::vector<Record>> list(const ListOptions& options) const = 0;
  // The list asked for one window alone, on screen or not: its record, or an empty list when no
  // such window exists; nothing when the list cannot be read.
  virtual std::optional<std::vector<Record>> window(WindowID id) const = 0;
};

}  // namespace platform::windows
