#pragma once
// One saver view in one GTK window: a full-screen window on a display, or a plug inside a window
// another program handed over (a screen-saver daemon's). The window stacks the base layer, the
// web views the controller inserts, the fix-it card, and a top that swallows every click. A window
// another client destroys, at any moment from its creation on, stops its view at once and ends the
// program's main loop, as a stop does.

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
  // The window is gone (destroyed by another client, closed, or gone before it stood on the server).
  bool gone() const { return gone_; }
  // Starts the view once the window is on screen; nothing once the window is gone.
  void start();
  void stop() { view_->stopAnimation(); }

 private:
  SaverWindow(GtkWidget* window, double width, double height, const platform::display::DisplayServer& displays,
              const SaverEnvironment& environment, TalvaneScreenSaverView::WindowScreen screen);
  static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer layer);
  static void frame(GdkFrameClock* clock, gpointer self);
  static gboolean second(gpointer self);
  static void unrealized(GtkWidget* widget, gpointer self);
  static GdkFilterReturn destroyNotify(GdkXEvent* event, GdkEvent*, gpointer self);
  // True when the window stands on the server now: from here on its destruction is announced.
  bool onServer() const;
  void stopTicking();

  GtkWidget* window_;
  GtkWidget* overlay_;
  GtkWidget* base_;
  GtkWidget* card_;
  TalvaneScreenSaverView::WindowScreen screen_;
  std::shared_ptr<TalvaneScreenSaverView> view_;
  // The window's frame clock, held while the view runs.
  GdkFrameClock* clock_ = nullptr;
  gulong tick_ = 0;
  guint timer_ = 0;
  // The window was taken down, however it went: its widgets are gone, only our reference is left.
  bool gone_ = false;
};

}  // namespace tal::screensaver::app
