#include "screensaver/app/saver_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include "platform/animation/cairo_renderer.h"

namespace tal::screensaver::app {
namespace {

// Web views go directly above the base layer: under the card and the click-swallowing top.
class BelowCardEngine final : public platform::web::WebEngine {
 public:
  explicit BelowCardEngine(GtkWidget* overlay) : overlay_(overlay), inner_(overlay) {}
  std::unique_ptr<platform::web::WebView> makeWebView(const platform::web::Configuration& configuration) override {
    auto view = inner_.makeWebView(configuration);
    if (auto* native = platform::web::WebKitWebEngine::nativeView(*view))
      gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(native), 0);
    return view;
  }

 private:
  GtkWidget* overlay_;
  platform::web::WebKitWebEngine inner_;
};

struct Painted {
  const platform::animation::Layer* layer;
  TalvaneScreenSaverView* view;
};

}  // namespace

SaverWindow::SaverWindow(GtkWidget* window, double width, double height,
                         const platform::display::DisplayServer& displays, const SaverEnvironment& environment,
                         TalvaneScreenSaverView::WindowScreen screen)
    : window_(window), screen_(std::move(screen)) {
  // Kept until this object goes, even when the window is destroyed from outside.
  g_object_ref_sink(window_);
  overlay_ = gtk_overlay_new();
  base_ = gtk_drawing_area_new();
  card_ = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay_), base_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), card_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), card_, TRUE);
  // The top: an input-only window over everything, so no click reaches the card or a page.
  GtkWidget* top = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(top), FALSE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(top), TRUE);
  gtk_widget_add_events(top, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
  auto swallow = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; };
  g_signal_connect(top, "button-press-event", G_CALLBACK(swallow), nullptr);
  g_signal_connect(top, "button-release-event", G_CALLBACK(swallow), nullptr);
  g_signal_connect(top, "scroll-event", G_CALLBACK(swallow), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), top);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  g_signal_connect(window_, "unrealize", G_CALLBACK(&SaverWindow::unrealized), this);
  gdk_window_add_filter(nullptr, &SaverWindow::destroyNotify, this);

  auto host = std::make_shared<BelowCardEngine>(overlay_);
  view_ = TalvaneScreenSaverView::make({{width, height}, false, environment, displays, host, environment.random});
  auto forget = +[](gpointer painted, GClosure*) { delete static_cast<Painted*>(painted); };
  g_signal_connect_data(base_, "draw", G_CALLBACK(&SaverWindow::draw),
                        new Painted{view_->baseLayer().layer().get(), view_.get()}, forget, GConnectFlags(0));
  g_signal_connect_data(card_, "draw", G_CALLBACK(&SaverWindow::draw),
                        new Painted{view_->fixItCard().layer().get(), view_.get()}, forget, GConnectFlags(0));
  gtk_widget_show_all(window_);
  if (!onServer()) {
    // Destroyed before it stood on the server, the window is never announced: it is gone already.
    gtk_widget_destroy(window_);
  } else if (GTK_IS_PLUG(window_)) {
    // A window handed over by a daemon does not speak XEmbed: nobody but us maps the plug.
    gdk_window_show(gtk_widget_get_window(window_));
  }
}

SaverWindow::~SaverWindow() {
  gdk_window_remove_filter(nullptr, &SaverWindow::destroyNotify, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  stopTicking();
  if (!gone_) {
    // The sessions leave the window before it goes.
    view_->stopAnimation();
    gtk_widget_destroy(window_);
  }
  g_object_unref(window_);
  view_.reset();
}

void SaverWindow::unrealized(GtkWidget*, gpointer data) {
  auto* self = static_cast<SaverWindow*>(data);
  // However the window goes (another client, its embedder, a close), it is unrealized first: the
  // view stops while its widgets, web views and frame clock still exist, and nothing touches them
  // afterwards.
  self->stopTicking();
  self->view_->stopAnimation();
  self->gone_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

GdkFilterReturn SaverWindow::destroyNotify(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<SaverWindow*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != DestroyNotify || self->gone_) return GDK_FILTER_CONTINUE;
  GdkWindow* own = gtk_widget_get_window(self->window_);
  if (!own || event->xdestroywindow.window != GDK_WINDOW_XID(own)) return GDK_FILTER_CONTINUE;
  // Left to GDK, the window would lose its frame clock before GTK takes its widgets down, and GTK
  // then stops their pending ticks on no clock at all. Taken down by us first, in the order of any
  // destruction, it is a stop; GDK never hears of the window again.
  gtk_widget_destroy(self->window_);
  return GDK_FILTER_REMOVE;
}

bool SaverWindow::onServer() const {
  GdkWindow* own = gtk_widget_get_window(window_);
  if (!own) return false;
  GdkDisplay* display = gdk_window_get_display(own);
  gdk_x11_display_error_trap_push(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  const Status ok = XQueryTree(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(own), &root, &parent, &children, &count);
  if (children) XFree(children);
  if (gdk_x11_display_error_trap_pop(display) != 0 || !ok) return false;
  if (!GTK_IS_PLUG(window_)) return true;
  // A plug whose window went before it was made stands on the root window instead.
  GdkWindow* socket = gtk_plug_get_socket_window(GTK_PLUG(window_));
  return socket && parent == GDK_WINDOW_XID(socket);
}

std::unique_ptr<SaverWindow> SaverWindow::onDisplay(platform::display::DisplayID id,
                                                    const platform::display::DisplayServer& displays,
                                                    const SaverEnvironment& environment) {
  const auto b = displays.displayBounds(id);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), static_cast<int>(b.x), static_cast<int>(b.y));
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(b.width), static_cast<int>(b.height));
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_fullscreen(GTK_WINDOW(window));
  return std::unique_ptr<SaverWindow>(
      new SaverWindow(window, b.width, b.height, displays, environment,
                      [id]() -> std::optional<platform::display::DisplayID> { return id; }));
}

std::unique_ptr<SaverWindow> SaverWindow::inWindow(unsigned long xid, const platform::display::DisplayServer& displays,
                                                   const SaverEnvironment& environment) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return nullptr;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attributes{};
  const Status ok = XGetWindowAttributes(x, xid, &attributes);
  int rootX = 0, rootY = 0;
  Window child = 0;
  if (ok) XTranslateCoordinates(x, xid, attributes.root, 0, 0, &rootX, &rootY, &child);
  if (gdk_x11_display_error_trap_pop(display) != 0 || !ok) return nullptr;

  // The daemon's window may go before the daemon's stop arrives; then the saver ends as if stopped.
  GtkWidget* plug = gtk_plug_new(xid);
  gtk_widget_set_size_request(plug, attributes.width, attributes.height);
  const double cx = rootX + attributes.width / 2.0, cy = rootY + attributes.height / 2.0;
  const platform::display::DisplayServer* servers = &displays;
  return std::unique_ptr<SaverWindow>(
      new SaverWindow(plug, attributes.width, attributes.height, displays, environment,
                      [servers, cx, cy]() -> std::optional<platform::display::DisplayID> {
                        const auto at = servers->displaysWithPoint(cx, cy, 1);
                        if (!at || at->empty()) return std::nullopt;
                        return at->front();
                      }));
}

void SaverWindow::start() {
  if (gone_) return;
  view_->viewDidMoveToWindow(screen_);
  view_->startAnimation();
  view_->animateOneFrame();
  timer_ = g_timeout_add(static_cast<guint>(TalvaneScreenSaverView::kAnimationTimeInterval * 1000),
                         &SaverWindow::second, this);
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(base_)) {
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    tick_ = g_signal_connect(clock_, "update", G_CALLBACK(&SaverWindow::frame), this);
    gdk_frame_clock_begin_updating(clock_);
  }
}

void SaverWindow::stopTicking() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (!clock_) return;
  g_signal_handler_disconnect(clock_, tick_);
  gdk_frame_clock_end_updating(clock_);
  g_object_unref(clock_);
  clock_ = nullptr;
  tick_ = 0;
}

gboolean SaverWindow::second(gpointer data) {
  auto* self = static_cast<SaverWindow*>(data);
  self->view_->animateOneFrame();
  gtk_widget_queue_draw(self->card_);
  gtk_widget_queue_draw(self->base_);
  return G_SOURCE_CONTINUE;
}

void SaverWindow::frame(GdkFrameClock*, gpointer data) {
  auto* self = static_cast<SaverWindow*>(data);
  // The sky moves between the once-a-second ticks only while it animates.
  if (self->view_->baseLayer().sky().animates()) gtk_widget_queue_draw(self->base_);
}

gboolean SaverWindow::draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* painted = static_cast<const Painted*>(data);
  painted->view->layoutIfNeeded();
  const double t = painted->view->baseLayer().sky().mediaTime();
  platform::animation::CairoRenderer::draw(cr, *painted->layer, t, gtk_widget_get_allocated_height(widget));
  return FALSE;
}

}  // namespace tal::screensaver::app
