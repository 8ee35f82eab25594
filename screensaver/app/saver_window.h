#pragma once
// One saver view in one GTK window: a full-screen window on a display, or a plug inside a window
// another program handed over (a screen-saver daemon's). The window stacks the base layer, the
// web views the controller inserts, the fix-it card, and a top that swallows every click.

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "platform/display/display_server.h"
#include "platform/web/webkit_web_engine.h"
#include "screensaver/view/talvane_screen_saver_view.h"

namespace tal::screensaver::app {

class SaverWindow {
 public:
  // Full screen on display `id`.
  static std::unique_ptr<SaverWindow> onDisplay(platform::display::DisplayID id,
                                                const platform::display::DisplayServer& displays,
                                                const SaverEnvironment& environment);
  // Inside the X window `xid`, at its size; nothing when that window does not exist.
  static std::unique_ptr<SaverWindow> inWindow(unsigned long xid, const platform::display::DisplayServer& displays,
                                               const SaverEnvironment& environment);
  ~SaverWindow();

  TalvaneScreenSaverView& view() { return *view_; }
  // Starts the view once the window is on screen.
  void start();
  void stop() { view_->stopAnimation(); }

 private:
  SaverWindow(GtkWidget* window, double width, double height, const platform::display::DisplayServer& displays,
              const SaverEnvironment& environment, TalvaneScreenSaverView::WindowScreen screen);
  static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer layer);
  static gboolean frame(GtkWidget* widget, GdkFrameClock*, gpointer self);
  static gboolean second(gpointer self);

  GtkWidget* window_;
  GtkWidget* overlay_;
  GtkWidget* base_;
  GtkWidget* card_;
  TalvaneScreenSaverView::WindowScreen screen_;
  std::shared_ptr<TalvaneScreenSaverView> view_;
  guint tick_ = 0;
  guint timer_ = 0;
};

}  // namespace tal::screensaver::app
