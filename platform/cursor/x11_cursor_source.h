#pragma once
// Cursors of an X server. The current cursor is read through XFixes (hot spot and image in one
// request). The system cursors come from the Adwaita cursor theme at the display's default cursor
// size, each looked up by its CSS name, then by its X core name.

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/cursor/cursor_source.h"

namespace platform::cursor {

class X11CursorSource final : public CursorSource {
 public:
  // The theme the system cursors are loaded from.
  static constexpr std::string_view kTheme = "Adwaita";

  // Connects to the named display (nullptr: $DISPLAY); nothing when no display is reachable.
  static std::unique_ptr<X11CursorSource> open(const char* displayName = nullptr);
  ~X11CursorSource() override;

  std::shared_ptr<const Cursor> current() override;
  std::shared_ptr<const Cursor> system(SystemCursor which) override;

  // The theme's names of a system cursor: CSS name first, X core name second.
  static std::pair<const char*, const char*> themeNames(SystemCursor which);

 private:
  struct Impl;
  explicit X11CursorSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::cursor
