#include "platform/cursor/x11_cursor_source.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

#include <string>

#include "platform/x11/x11_cursor_image.h"
#include "platform/x11/x11_support.h"

namespace platform::cursor {

namespace {
class Loaded final : public Cursor {
 public:
  Loaded(HotSpot hot, Image image) : hot_(hot), image_(std::move(image)) {}
  HotSpot hotSpot() const override { return hot_; }
  std::optional<Image> image() const override { return image_; }

 private:
  HotSpot hot_;
  Image image_;
};
}  // namespace

struct X11CursorSource::Impl {
  std::mutex mu;
  Display* display = nullptr;
  int size = 0;
};

std::unique_ptr<X11CursorSource> X11CursorSource::open(const char* displayName) {
  const auto opened = x11::openDisplay(displayName);
  if (!opened) return nullptr;
  Display* display = *opened;
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->size = XcursorGetDefaultSize(display);
  return std::unique_ptr<X11CursorSource>(new X11CursorSource(std::move(impl)));
}

X11CursorSource::X11CursorSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11CursorSource::~X11CursorSource() { x11::closeDisplay(impl_->display); }

std::pair<const char*, const char*> X11CursorSource::themeNames(SystemCursor which) {
  switch (which) {
    case SystemCursor::arrow:
      return {"default", "left_ptr"};
    case SystemCursor::iBeam:
      return {"text", "xterm"};
    case SystemCursor::pointingHand:
      return {"pointer", "hand2"};
    case SystemCursor::openHand:
      return {"grab", "openhand"};
    case SystemCursor::closedHand:
      return {"grabbing", "closedhand"};
    case SystemCursor::crosshair:
      return {"crosshair", "crosshair"};
    case SystemCursor::resizeLeftRight:
      return {"ew-resize", "sb_h_double_arrow"};
    case SystemCursor::resizeUpDown:
      return {"ns-resize", "sb_v_double_arrow"};
    case SystemCursor::operationNotAllowed:
      return {"not-allowed", "crossed_circle"};
  }
  return {"default", "left_ptr"};
}

std::shared_ptr<const Cursor> X11CursorSource::current() {
  std::lock_guard lock(impl_->mu);
  auto image = x11::currentCursorImage(impl_->display);
  if (!image) return nullptr;
  Image out{static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), std::move(image->argb)};
  return std::make_shared<Loaded>(HotSpot{static_cast<double>(image->xhot), static_cast<double>(image->yhot)},
                                  std::move(out));
}

std::shared_ptr<const Cursor> X11CursorSource::system(SystemCursor which) {
  const auto [css, core] = themeNames(which);
  const std::string theme(kTheme);
  int size = 0;
  {
    std::lock_guard lock(impl_->mu);
    size = impl_->size;
  }
  XcursorImage* image = XcursorLibraryLoadImage(css, theme.c_str(), size);
  if (image == nullptr) image = XcursorLibraryLoadImage(core, theme.c_str(), size);
  if (image == nullptr) return nullptr;
  Image out{image->width, image->height,
            std::vector<uint32_t>(image->pixels, image->pixels + static_cast<size_t>(image->width) * image->height)};
  const HotSpot hot{static_cast<double>(image->xhot), static_cast<double>(image->yhot)};
  XcursorImageDestroy(image);
  return std::make_shared<Loaded>(hot, std::move(out));
}

}  // namespace platform::cursor
