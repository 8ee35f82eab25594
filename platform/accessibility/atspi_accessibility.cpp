#include "platform/accessibility/atspi_accessibility.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/x11/x11_support.h"

namespace platform::accessibility {
namespace {

// The one thread that owns libatspi (and the X connection it is paired with). It lives as long as
// the process: libatspi cannot be initialised a second time.
class Worker {
 public:
  static Worker* start(const char* display, std::string* why) {
    static std::mutex m;
    std::lock_guard lock(m);
    if (!instance_) {
      auto* w = new Worker();  // deliberately kept to the end of the process
      w->thread_ = std::thread([w, name = std::string(display ? display : "")] { w->main(name); });
      w->thread_.detach();
      std::unique_lock l(w->m_);
      w->cv_.wait(l, [w] { return w->started_; });
      instance_ = w;
    }
    if (!instance_->ok_) {
      if (why) *why = "the accessibility bus cannot be reached (atspi_init failed)";
      return nullptr;
    }
    return instance_;
  }
  static Worker* instance() { return instance_; }

  // Runs fn on the owning thread and waits for it.
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == id_) return fn();
    std::optional<R> result;
    bool done = false;
    std::condition_variable doneCv;
    {
      std::lock_guard l(m_);
      jobs_.emplace_back([&] {
        auto r = fn();
        std::lock_guard g(m_);
        result.emplace(std::move(r));
        done = true;
        doneCv.notify_all();
      });
      cv_.notify_all();
    }
    if (context_) g_main_context_wakeup(context_);
    std::unique_lock l(m_);
    doneCv.wait(l, [&] { return done; });
    return std::move(*result);
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      jobs_.push_back(std::move(fn));
      cv_.notify_all();
    }
    if (context_) g_main_context_wakeup(context_);
  }
  Display* x() const { return x_; }

 private:
  void main(const std::string& display) {
    id_ = std::this_thread::get_id();
    const int rc = atspi_init();
    // 0: initialised now, 1: already initialised; anything else failed.
    const bool ok = rc == 0 || rc == 1;
    if (ok) atspi_set_timeout(500, 2000);
    if (const auto opened = x11::openDisplay(display.c_str())) x_ = *opened;
    {
      std::lock_guard l(m_);
      ok_ = ok;
      started_ = true;
      cv_.notify_all();
    }
    if (!ok) {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock l(m_);
          cv_.wait(l, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }
    // Accessibility events arrive as D-Bus messages dispatched by the default main context, so
    // the thread turns it between jobs; a posted job wakes it.
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    context_ = context;
    while (true) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(m_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      g_main_context_iteration(context, TRUE);
    }
  }

  static inline Worker* instance_ = nullptr;
  std::thread thread_;
  std::thread::id id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  bool ok_ = false;
  Display* x_ = nullptr;
  std::atomic<GMainContext*> context_{nullptr};
};

class AtspiElement final : public ElementObject {
 public:
  enum class Kind { node, application, systemWide };
  // Takes over one reference of `a`.
  AtspiElement(Kind kind, AtspiAccessible* a, int32_t pid) : kind_(kind), a_(a), pid_(pid) {
    if (a_) {
      path_ = ATSPI_OBJECT(a_)->path ? ATSPI_OBJECT(a_)->path : "";
      if (ATSPI_OBJECT(a_)->app && ATSPI_OBJECT(a_)->app->bus_name) bus_ = ATSPI_OBJECT(a_)->app->bus_name;
    }
  }
  ~AtspiElement() override {
    // References are given back on the owning thread, as every other libatspi call.
    if (a_) Worker::instance()->post([a = a_] { g_object_unref(a); });
  }
  bool sameAs(const ElementObject& other) const override {
    const auto* o = dynamic_cast<const AtspiElement*>(&other);
    if (!o || o->kind_ != kind_) return false;
    if (kind_ == Kind::application) return o->pid_ == pid_;
    if (kind_ == Kind::systemWide) return true;
    return o->a_ == a_ || (o->bus_ == bus_ && o->path_ == path_);
  }
  std::string debugName() const override {
    if (kind_ == Kind::application) return "<app " + std::to_string(pid_) + ">";
    if (kind_ == Kind::systemWide) return "<system-wide>";
    return bus_ + path_;
  }
  Kind kind() const { return kind_; }
  AtspiAccessible* accessible() const { return a_; }
  int32_t pid() const { return pid_; }

 private:
  Kind kind_;
  AtspiAccessible* a_;
  int32_t pid_;
  std::string path_;
  std::string bus_;
};

std::string take(gchar* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

AXError fromGError(GError* error) {
  if (!error) return AXError::success;
  const std::string message = error->message ? error->message : "";
  g_error_free(error);
  const auto has = [&](const char* s) { return message.find(s) != std::string::npos; };
  if (has("Did not receive a reply") || has("Timeout") || has("timed out") || has("timeout")) {
    return AXError::cannotComplete;
  }
  if (has("Unknown object") || has("not provided by any") || has("disconnected") || has("does not exist") ||
      has("UnknownObject") || has("unknown object") || has("No such")) {
    return AXError::invalidUIElement;
  }
  if (has("Unknown method") || has("UnknownMethod") || has("interface")) return AXError::attributeUnsupported;
  return AXError::failure;
}

AtspiAccessible* ref(AtspiAccessible* a) {
  return a ? static_cast<AtspiAccessible*>(g_object_ref(a)) : nullptr;
}

Element node(AtspiAccessible* owned) {
  return std::make_shared<AtspiElement>(AtspiElement::Kind::node, owned, 0);
}

// The application of a process among the registry's children (a new reference), or nothing.
AtspiAccessible* applicationOf(int32_t pid, AXError* error) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) {
    *error = AXError::apiDisabled;
    return nullptr;
  }
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(desktop, &e);
  if (e) {
    fromGError(e);
    g_object_unref(desktop);
    *error = AXError::apiDisabled;
    return nullptr;
  }
  AtspiAccessible* found = nullptr;
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int32_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  if (!found) *error = AXError::invalidUIElement;
  return found;
}

// The accessible an element stands for (a new reference); applications are found by process.
AtspiAccessible* resolve(const Element& element, AXError* error) {
  const auto* e = dynamic_cast<const AtspiElement*>(element.get());
  if (!e) {
    *error = AXError::illegalArgument;
    return nullptr;
  }
  if (e->kind() == AtspiElement::Kind::application) return applicationOf(e->pid(), error);
  if (e->kind() == AtspiElement::Kind::systemWide) {
    *error = AXError::illegalArgument;
    return nullptr;
  }
  return ref(e->accessible());
}

struct Unref {
  void operator()(AtspiAccessible* a) const {
    if (a) g_object_unref(a);
  }
};
using Held = std::unique_ptr<AtspiAccessible, Unref>;

bool hasInterface(AtspiAccessible* a, const char* name) {
  GArray* names = atspi_accessible_get_interfaces(a);
  if (!names) return false;
  bool found = false;
  for (guint i = 0; i < names->len; ++i) {
    gchar* n = g_array_index(names, gchar*, i);
    found = found || (n && std::string_view(n) == name);
    g_free(n);
  }
  g_array_free(names, TRUE);
  return found;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// Nodes a person types into: their content never leaves them, and neither does a name their
// toolkit may have made of it.
bool isTypedInto(AtspiAccessible* a, AtspiRole role) {
  return role == ATSPI_ROLE_PASSWORD_TEXT || hasState(a, ATSPI_STATE_EDITABLE);
}

std::string camelRole(const std::string& name) {
  std::string out = "AX";
  bool upper = true;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string roleText(AtspiAccessible* a, AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_ENTRY:
      return "AXTextField";
    case ATSPI_ROLE_TEXT:
      return hasState(a, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    default:
      break;
  }
  return camelRole(take(atspi_accessible_get_role_name(a, nullptr)));
}

struct Extents {
  double x, y, w, h;
};

// The X client area of a window of `pid` whose frame (or area) the toolkit reported as `e`.
std::optional<Extents> clientArea(Display* d, int32_t pid, const Extents& e) {
  if (!d || x11::connectionLost(d)) return std::nullopt;
  x11::XErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom frameExtents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  for (const unsigned long w : x11::longs(d, root, clientList, XA_WINDOW)) {
    const auto pids = x11::longs(d, w, wmPid, XA_CARDINAL);
    if (pids.empty() || static_cast<int32_t>(pids[0]) != pid) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) continue;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) continue;
    const Extents client{double(rx), double(ry), double(attrs.width), double(attrs.height)};
    auto frame = x11::longs(d, w, frameExtents, XA_CARDINAL);
    frame.resize(4, 0);  // left, right, top, bottom
    const Extents framed{client.x - double(frame[0]), client.y - double(frame[2]),
                         client.w + double(frame[0] + frame[1]), client.h + double(frame[2] + frame[3])};
    const auto near = [&](const Extents& a) {
      return std::fabs(a.x - e.x) <= 2 && std::fabs(a.y - e.y) <= 2 && std::fabs(a.w - e.w) <= 2 &&
             std::fabs(a.h - e.h) <= 2;
    };
    if (near(framed) || near(client)) return client;
  }
  return std::nullopt;
}

Result<Extents> extentsOf(AtspiAccessible* a, AtspiRole role) {
  if (!hasInterface(a, "Component")) return std::unexpected(AXError::noValue);
  GError* e = nullptr;
  AtspiRect* r = atspi_component_get_extents(ATSPI_COMPONENT(a), ATSPI_COORD_TYPE_SCREEN, &e);
  if (e) return std::unexpected(fromGError(e));
  if (!r) return std::unexpected(AXError::noValue);
  Extents out{double(r->x), double(r->y), double(r->width), double(r->height)};
  g_boxed_free(ATSPI_TYPE_RECT, r);
  // Toolkits report objects that are not on screen at the most negative coordinate.
  if (out.x <= -1e9 || out.y <= -1e9) return std::unexpected(AXError::noValue);
  if (isWindowRole(role)) {
    const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(a, nullptr));
    if (auto client = clientArea(Worker::instance()->x(), pid, out)) out = *client;
  }
  return out;
}

std::optional<std::string> objectAttribute(AtspiAccessible* a, const char* name) {
  GHashTable* table = atspi_accessible_get_attributes(a, nullptr);
  if (!table) return std::nullopt;
  std::optional<std::string> out;
  if (const auto* v = static_cast<const char*>(g_hash_table_lookup(table, name)); v && *v) out = v;
  g_hash_table_unref(table);
  return out;
}

// A document's address among its document attributes: Gecko names it "DocURL", WebKitGTK "URI".
// Empty when it has none.
Result<std::string> documentURL(AtspiAccessible* a) {
  GError* e = nullptr;
  GHashTable* table = atspi_document_get_document_attributes(ATSPI_DOCUMENT(a), &e);
  if (e) {
    if (table) g_hash_table_unref(table);
    return std::unexpected(fromGError(e));
  }
  if (!table) return std::string();
  std::string out;
  for (const char* key : {"DocURL", "URI"}) {
    if (const auto* v = static_cast<const char*>(g_hash_table_lookup(table, key)); v && *v) {
      out = v;
      break;
    }
  }
  g_hash_table_unref(table);
  return out;
}

std::string labelledByName(AtspiAccessible* a) {
  GArray* relations = atspi_accessible_get_relation_set(a, nullptr);
  if (!relations) return {};
  std::string name;
  for (guint i = 0; i < relations->len && name.empty(); ++i) {
    AtspiRelation* rel = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(rel) != ATSPI_RELATION_LABELLED_BY) continue;
    for (int t = 0; t < atspi_relation_get_n_targets(rel) && name.empty(); ++t) {
      Held target(atspi_relation_get_target(rel, t));
      if (target) name = take(atspi_accessible_get_name(target.get(), nullptr));
    }
  }
  for (guint i = 0; i < relations->len; ++i) g_object_unref(g_array_index(relations, AtspiRelation*, i));
  g_array_free(relations, TRUE);
  return name;
}

Result<Value> text(std::string s) {
  if (s.empty()) return std::unexpected(AXError::noValue);
  return Value(std::move(s));
}

Result<std::vector<Element>> childrenOf(AtspiAccessible* a, bool windowsOnly, int64_t index, int64_t max) {
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(a, &e);
  if (e) return std::unexpected(fromGError(e));
  std::vector<Element> out;
  int64_t seen = 0;
  for (int i = 0; i < n && static_cast<int64_t>(out.size()) < max; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!child) continue;
    if (windowsOnly && !isWindowRole(atspi_accessible_get_role(child, nullptr))) {
      g_object_unref(child);
      continue;
    }
    if (seen++ < index) {
      g_object_unref(child);
      continue;
    }
    out.push_back(node(child));
  }
  return out;
}

Result<Value> focusedWithin(AtspiAccessible* app) {
  // Collection matching on the focused state, window by window.
  GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(states, focused);
  AtspiStateSet* set = atspi_state_set_new(states);
  g_array_free(states, TRUE);
  AtspiMatchRule* rule =
      atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                           ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  g_object_unref(set);
  std::optional<Value> found;
  AXError error = AXError::noValue;
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(app, &e);
  if (e) error = fromGError(e);
  for (int i = 0; i < n && !found; ++i) {
    Held window(atspi_accessible_get_child_at_index(app, i, nullptr));
    if (!window || !hasInterface(window.get(), "Collection")) continue;
    GError* ce = nullptr;
    GArray* matches = atspi_collection_get_matches(ATSPI_COLLECTION(window.get()), rule,
                                                   ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &ce);
    if (ce) {
      error = fromGError(ce);
      continue;
    }
    if (!matches) continue;
    if (matches->len > 0) found = Value(node(ref(g_array_index(matches, AtspiAccessible*, 0))));
    for (guint m = 0; m < matches->len; ++m) g_object_unref(g_array_index(matches, AtspiAccessible*, m));
    g_array_free(matches, TRUE);
  }
  g_object_unref(rule);
  if (found) return *found;
  return std::unexpected(error);
}

std::optional<Window> activeWindow(Display* d) {
  if (!d || x11::connectionLost(d)) return std::nullopt;
  x11::XErrorTrap trap(d);
  const auto v = x11::longs(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return static_cast<Window>(v[0]);
}

std::optional<int32_t> pidOfWindow(Display* d, Window w) {
  x11::XErrorTrap trap(d);
  const auto v = x11::longs(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
  if (v.empty()) return std::nullopt;
  return static_cast<int32_t>(v[0]);
}

// The process of the top-most managed window at a root point.
std::optional<int32_t> pidAt(Display* d, double x, double y) {
  if (!d || x11::connectionLost(d)) return std::nullopt;
  x11::XErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  const auto stacking = x11::longs(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const auto w = static_cast<Window>(*it);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) continue;
    if (x >= rx && x < rx + attrs.width && y >= ry && y < ry + attrs.height) {
      // Read here: the trap is held and does not nest.
      const auto pid = x11::longs(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL);
      if (pid.empty()) return std::nullopt;
      return static_cast<int32_t>(pid[0]);
    }
  }
  return std::nullopt;
}

// The connection a node is served on (one per process).
std::string_view busOf(AtspiAccessible* a) {
  const AtspiApplication* app = ATSPI_OBJECT(a)->app;
  return app && app->bus_name ? std::string_view(app->bus_name) : std::string_view();
}

bool covers(AtspiAccessible* a, double x, double y, AXError* error) {
  if (!hasInterface(a, "Component")) return false;
  GError* e = nullptr;
  AtspiRect* r = atspi_component_get_extents(ATSPI_COMPONENT(a), ATSPI_COORD_TYPE_SCREEN, &e);
  if (e) {
    *error = fromGError(e);
    return false;
  }
  if (!r) return false;
  const bool in = x >= r->x && x < r->x + r->width && y >= r->y && y < r->y + r->height;
  g_boxed_free(ATSPI_TYPE_RECT, r);
  return in;
}

// A node that holds another process's tree (GTK's socket for a web view's page) does not answer for
// points in it, nor may that tree's root (WebKit's): below either, the only child when it covers the
// point, provided it lies in another process or below such a root. A new reference, or nothing.
AtspiAccessible* embeddedChildAt(AtspiAccessible* a, bool embeddedRoot, double x, double y, AXError* error) {
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(a, &e);
  if (e) {
    *error = fromGError(e);
    return nullptr;
  }
  if (n != 1) return nullptr;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(a, 0, &e);
  if (e) {
    *error = fromGError(e);
    if (child) g_object_unref(child);
    return nullptr;
  }
  if (!child) return nullptr;
  if ((embeddedRoot || busOf(child) != busOf(a)) && covers(child, x, y, error)) return child;
  g_object_unref(child);
  return nullptr;
}

Result<Element> elementAt(AtspiAccessible* app, double x, double y) {
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(app, &e);
  if (e) return std::unexpected(fromGError(e));
  for (int i = 0; i < n; ++i) {
    Held window(atspi_accessible_get_child_at_index(app, i, nullptr));
    if (!window || !isWindowRole(atspi_accessible_get_role(window.get(), nullptr))) continue;
    if (!hasState(window.get(), ATSPI_STATE_SHOWING)) continue;
    const auto ext = extentsOf(window.get(), ATSPI_ROLE_INVALID);  // the toolkit's own frame
    if (!ext || x < ext->x || x >= ext->x + ext->w || y < ext->y || y >= ext->y + ext->h) continue;
    AtspiAccessible* current = ref(window.get());
    bool embeddedRoot = false;  // current was reached from a node of another process
    // Down while a child answers for the point.
    for (int depth = 0; depth < 256; ++depth) {
      if (!hasInterface(current, "Component")) break;
      GError* pe = nullptr;
      AtspiAccessible* child = atspi_component_get_accessible_at_point(
          ATSPI_COMPONENT(current), static_cast<gint>(x), static_cast<gint>(y), ATSPI_COORD_TYPE_SCREEN, &pe);
      AXError err = pe ? fromGError(pe) : AXError::success;
      if (child == current) {
        g_object_unref(child);
        child = nullptr;
      }
      if (!child && !pe) child = embeddedChildAt(current, embeddedRoot, x, y, &err);
      if (err == AXError::cannotComplete) {
        if (child) g_object_unref(child);
        g_object_unref(current);
        return std::unexpected(err);
      }
      if (!child) break;
      embeddedRoot = busOf(child) != busOf(current);
      g_object_unref(current);
      current = child;
    }
    return node(current);
  }
  return std::unexpected(AXError::noValue);
}

Result<Value> read(AtspiAccessible* a, std::string_view name) {
  GError* e = nullptr;
  const AtspiRole role = atspi_accessible_get_role(a, &e);
  if (e) return std::unexpected(fromGError(e));

  if (name == "AXRole") return Value(roleText(a, role));
  if (name == "AXSubrole") {
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return Value(std::string("AXSecureTextField"));
    return std::unexpected(AXError::noValue);
  }
  if (name == "AXTitle") {
    if (isTypedInto(a, role)) return text(labelledByName(a));
    return text(take(atspi_accessible_get_name(a, nullptr)));
  }
  if (name == "AXDescription") return text(take(atspi_accessible_get_description(a, nullptr)));
  if (name == "AXPosition" || name == "AXSize") {
    const auto ext = extentsOf(a, role);
    if (!ext) return std::unexpected(ext.error());
    if (name == "AXPosition") return Value(Point{ext->x, ext->y});
    return Value(Size{ext->w, ext->h});
  }
  if (name == "AXEnabled") return Value(hasState(a, ATSPI_STATE_ENABLED));
  if (name == "AXFocused") return Value(hasState(a, ATSPI_STATE_FOCUSED));
  if (name == "AXDOMIdentifier" || name == "AXDOMClassList") {
    if (auto v = objectAttribute(a, name == "AXDOMIdentifier" ? "id" : "class")) return Value(std::move(*v));
    return std::unexpected(AXError::noValue);
  }
  if (name == "AXURL") {
    if (hasInterface(a, "Document")) {
      auto url = documentURL(a);
      // No answer in time, or gone: said as such, so that a reader counts it.
      if (!url && (url.error() == AXError::cannotComplete || url.error() == AXError::invalidUIElement)) {
        return std::unexpected(url.error());
      }
      if (url && !url->empty()) return Value(Url{std::move(*url)});
    }
    if (hasInterface(a, "Hyperlink")) {
      if (AtspiHyperlink* link = atspi_accessible_get_hyperlink(a)) {
        std::string uri = take(atspi_hyperlink_get_uri(link, 0, nullptr));
        g_object_unref(link);
        if (!uri.empty()) return Value(Url{std::move(uri)});
      }
    }
    return std::unexpected(AXError::noValue);
  }
  if (name == "AXIdentifier") return text(take(atspi_accessible_get_accessible_id(a, nullptr)));
  if (name == "AXNumberOfCharacters") {
    if (!hasInterface(a, "Text")) return std::unexpected(AXError::noValue);
    GError* te = nullptr;
    const int count = atspi_text_get_character_count(ATSPI_TEXT(a), &te);
    if (te) return std::unexpected(fromGError(te));
    return Value(Number{double(count)});
  }
  if (name == "AXParent") {
    if (role == ATSPI_ROLE_APPLICATION) return std::unexpected(AXError::noValue);
    AtspiAccessible* parent = atspi_accessible_get_parent(a, nullptr);
    if (!parent) return std::unexpected(AXError::noValue);
    return Value(node(parent));
  }
  if (name == "AXEditableAncestor") {
    AtspiAccessible* current = ref(a);
    for (int depth = 0; current && depth < 256; ++depth) {
      if (hasState(current, ATSPI_STATE_EDITABLE)) return Value(node(current));
      const AtspiRole r = atspi_accessible_get_role(current, nullptr);
      AtspiAccessible* parent = r == ATSPI_ROLE_APPLICATION ? nullptr : atspi_accessible_get_parent(current, nullptr);
      g_object_unref(current);
      current = parent;
    }
    if (current) g_object_unref(current);
    return std::unexpected(AXError::noValue);
  }
  if (name == "AXChildren" || (name == "AXWindows" && role == ATSPI_ROLE_APPLICATION)) {
    auto children = childrenOf(a, name == "AXWindows", 0, INT64_MAX);
    if (!children) return std::unexpected(children.error());
    Array out;
    for (auto& c : *children) out.items.emplace_back(std::move(c));
    return Value(std::move(out));
  }
  if (name == "AXFocusedUIElement" && role == ATSPI_ROLE_APPLICATION) return focusedWithin(a);
  if ((name == "AXVerticalScrollBar" || name == "AXHorizontalScrollBar") && role == ATSPI_ROLE_SCROLL_PANE) {
    // The pane's own bar of that orientation, among its children.
    const AtspiStateType orientation = name == "AXVerticalScrollBar" ? ATSPI_STATE_VERTICAL : ATSPI_STATE_HORIZONTAL;
    GError* ce = nullptr;
    const int n = atspi_accessible_get_child_count(a, &ce);
    if (ce) return std::unexpected(fromGError(ce));
    for (int i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (!child) continue;
      if (atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_SCROLL_BAR && hasState(child, orientation)) {
        return Value(node(child));
      }
      g_object_unref(child);
    }
    return std::unexpected(AXError::noValue);
  }
  if (name == "AXSelectedTextRange") {
    // Offsets of the Text interface's first selection, in characters; a caret when none.
    if (isTypedInto(a, role) || !hasInterface(a, "Text")) return std::unexpected(AXError::noValue);
    AtspiText* t = ATSPI_TEXT(a);
    GError* te = nullptr;
    const int n = atspi_text_get_n_selections(t, &te);
    if (te) return std::unexpected(fromGError(te));
    if (n < 1) {
      const int caret = atspi_text_get_caret_offset(t, nullptr);
      return Value(Range{std::max(caret, 0), 0});
    }
    AtspiRange* range = atspi_text_get_selection(t, 0, &te);
    if (te) return std::unexpected(fromGError(te));
    if (!range) return std::unexpected(AXError::noValue);
    const int lo = std::min(range->start_offset, range->end_offset);
    const int hi = std::max(range->start_offset, range->end_offset);
    g_boxed_free(ATSPI_TYPE_RANGE, range);
    return Value(Range{lo, hi - lo});
  }
  if (name == "AXValue" || name == "AXSelectedText") {
    if (isTypedInto(a, role)) return std::unexpected(AXError::noValue);
    if (name == "AXValue" && hasInterface(a, "Value")) {
      AtspiValue* v = ATSPI_VALUE(a);
      const double cur = atspi_value_get_current_value(v, nullptr);
      const double lo = atspi_value_get_minimum_value(v, nullptr);
      const double hi = atspi_value_get_maximum_value(v, nullptr);
      if (role == ATSPI_ROLE_SCROLL_BAR)
        return Value(Number{hi > lo ? std::clamp((cur - lo) / (hi - lo), 0.0, 1.0) : 0});
      return Value(Number{cur});
    }
    if (!hasInterface(a, "Text")) return std::unexpected(AXError::noValue);
    AtspiText* t = ATSPI_TEXT(a);
    GError* te = nullptr;
    if (name == "AXValue") {
      const int count = atspi_text_get_character_count(t, &te);
      if (te) return std::unexpected(fromGError(te));
      std::string s = take(atspi_text_get_text(t, 0, count, &te));
      if (te) return std::unexpected(fromGError(te));
      return Value(std::move(s));
    }
    if (atspi_text_get_n_selections(t, nullptr) < 1) return std::unexpected(AXError::noValue);
    AtspiRange* range = atspi_text_get_selection(t, 0, &te);
    if (te) return std::unexpected(fromGError(te));
    if (!range) return std::unexpected(AXError::noValue);
    std::string s = take(atspi_text_get_text(t, range->start_offset, range->end_offset, nullptr));
    g_boxed_free(ATSPI_TYPE_RANGE, range);
    return text(std::move(s));
  }
  // No counterpart here: ChromeAXNodeId, AXVisibleCharacterRange, AXManualAccessibility.
  if (name == "ChromeAXNodeId" || name == "AXVisibleCharacterRange" || name == "AXManualAccessibility") {
    return std::unexpected(AXError::attributeUnsupported);
  }
  return std::unexpected(AXError::attributeUnsupported);
}

// Notifications of one process. Listeners run on the owning thread: they keep events of the
// observed process whose kind was registered, drop whatever the event carries (a text-changed
// event holds the characters just typed) and queue only the element and the notification name
// for the thread that runs the slices.
class AtspiObserver final : public NotificationObserver {
 public:
  struct State {
    int32_t pid = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Element, std::string>> queue;
    bool woken = false;
    // Owning thread only.
    std::set<std::string> names;
    std::map<std::string, int> eventTypes;  // AT-SPI event type → registered names using it
    std::map<std::string, int32_t> pidOfBus;
  };

  AtspiObserver(int32_t pid, Callback callback) : state_(std::make_shared<State>()), callback_(std::move(callback)) {
    state_->pid = pid;
    Worker::instance()->run([&] {
      // The listener's data is ours to free: libatspi does not call a destroy notify for it.
      listener_ = atspi_event_listener_new(&AtspiObserver::onEvent, &holder_, nullptr);
      return 0;
    });
  }
  ~AtspiObserver() override {
    Worker::instance()->run([&] {
      for (const auto& [type, n] : state_->eventTypes) {
        atspi_event_listener_deregister(listener_, type.c_str(), nullptr);
      }
      state_->eventTypes.clear();
      g_object_unref(listener_);
      return 0;
    });
  }

  AXError addNotification(const Element& element, std::string_view notification) override {
    if (!element) return AXError::illegalArgument;
    const auto types = eventTypesOf(notification);
    if (types.empty()) return AXError::notificationUnsupported;
    return Worker::instance()->run([&]() -> AXError {
      if (state_->names.contains(std::string(notification))) return AXError::notificationAlreadyRegistered;
      std::vector<std::string> taken;  // types this call holds, undone on failure
      for (const auto* type : types) {
        int& users = state_->eventTypes[type];
        if (users == 0) {
          GError* e = nullptr;
          const bool ok = atspi_event_listener_register(listener_, type, &e) && !e;
          const AXError error = e ? fromGError(e) : AXError::failure;
          if (!ok) {
            state_->eventTypes.erase(type);
            for (const auto& t : taken) release(t);
            return error == AXError::success ? AXError::failure : error;
          }
        }
        ++state_->eventTypes[type];
        taken.emplace_back(type);
      }
      state_->names.insert(std::string(notification));
      return AXError::success;
    });
  }

  AXError removeNotification(const Element& element, std::string_view notification) override {
    if (!element) return AXError::illegalArgument;
    return Worker::instance()->run([&]() -> AXError {
      if (state_->names.erase(std::string(notification)) == 0) return AXError::notificationNotRegistered;
      for (const auto* type : eventTypesOf(notification)) release(type);
      return AXError::success;
    });
  }

  void runSlice(double seconds) override {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(seconds, 0.0)));
    while (true) {
      std::deque<std::pair<Element, std::string>> items;
      bool woken = false;
      {
        std::unique_lock l(state_->m);
        state_->cv.wait_until(l, deadline, [&] { return !state_->queue.empty() || state_->woken; });
        items.swap(state_->queue);
        woken = std::exchange(state_->woken, false);
      }
      for (const auto& [element, name] : items) callback_(element, name);
      if (woken || std::chrono::steady_clock::now() >= deadline) return;
    }
  }

  void wake() override {
    std::lock_guard l(state_->m);
    state_->woken = true;
    state_->cv.notify_all();
  }

 private:
  static std::vector<const char*> eventTypesOf(std::string_view notification) {
    if (notification == "AXFocusedUIElementChanged") return {"object:state-changed:focused"};
    if (notification == "AXValueChanged") return {"object:text-changed", "object:property-change:accessible-value"};
    if (notification == "AXTitleChanged") return {"object:property-change:accessible-name"};
    if (notification == "AXMenuItemSelected") return {"object:state-changed:selected"};
    if (notification == "AXSheetCreated" || notification == "AXWindowCreated") return {"window:create"};
    if (notification == "AXSelectedTextChanged") return {"object:text-selection-changed"};
    if (notification == "AXLayoutChanged") return {"object:bounds-changed"};
    return {};
  }

  // Owning thread.
  void release(const std::string& type) {
    const auto it = state_->eventTypes.find(type);
    if (it == state_->eventTypes.end()) return;
    if (--it->second > 0) return;
    atspi_event_listener_deregister(listener_, type.c_str(), nullptr);
    state_->eventTypes.erase(it);
  }

  // The notification an event stands for; empty when none.
  static std::string_view classify(const AtspiEvent* event, AtspiRole role) {
    const std::string_view type = event->type ? event->type : "";
    if (type.starts_with("object:state-changed:focused")) {
      return event->detail1 == 1 ? "AXFocusedUIElementChanged" : "";
    }
    if (type.starts_with("object:text-changed") || type.starts_with("object:property-change:accessible-value")) {
      return "AXValueChanged";
    }
    if (type.starts_with("object:property-change:accessible-name")) return "AXTitleChanged";
    if (type.starts_with("object:state-changed:selected")) {
      const bool menuItem = role == ATSPI_ROLE_MENU_ITEM || role == ATSPI_ROLE_CHECK_MENU_ITEM ||
                            role == ATSPI_ROLE_RADIO_MENU_ITEM;
      return menuItem && event->detail1 == 1 ? "AXMenuItemSelected" : "";
    }
    if (type.starts_with("window:create")) {
      return role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT ? "AXSheetCreated" : "AXWindowCreated";
    }
    if (type.starts_with("object:text-selection-changed")) return "AXSelectedTextChanged";
    if (type.starts_with("object:bounds-changed")) return "AXLayoutChanged";
    return "";
  }

  // Owning thread. Takes the event over; nothing it carries beyond its source and kind is kept.
  static void onEvent(AtspiEvent* event, void* data) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    AtspiAccessible* source = event->source;
    if (source && ATSPI_OBJECT(source)->app && ATSPI_OBJECT(source)->app->bus_name) {
      const std::string bus = ATSPI_OBJECT(source)->app->bus_name;
      auto known = state->pidOfBus.find(bus);
      if (known == state->pidOfBus.end()) {
        known = state->pidOfBus.emplace(bus, static_cast<int32_t>(atspi_accessible_get_process_id(source, nullptr)))
                    .first;
      }
      if (known->second == state->pid) {
        const AtspiRole role = atspi_accessible_get_role(source, nullptr);
        const std::string_view name = classify(event, role);
        if (!name.empty() && state->names.contains(std::string(name))) {
          std::lock_guard l(state->m);
          state->queue.emplace_back(node(ref(source)), std::string(name));
          state->cv.notify_all();
        }
      }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  std::shared_ptr<State> state_;
  // What the listener's callback is given; it runs on the owning thread only while registered.
  std::shared_ptr<State> holder_ = state_;
  Callback callback_;
  AtspiEventListener* listener_ = nullptr;
};

}  // namespace

std::unique_ptr<NotificationObserver> AtspiAccessibility::createObserver(int32_t pid,
                                                                         NotificationObserver::Callback callback) {
  if (!callback || pid <= 0) return nullptr;
  const bool known = Worker::instance()->run([&] {
    AXError error = AXError::success;
    Held app(applicationOf(pid, &error));
    return app != nullptr;
  });
  if (!known) return nullptr;
  return std::make_unique<AtspiObserver>(pid, std::move(callback));
}

std::unique_ptr<AtspiAccessibility> AtspiAccessibility::open(const char* display, std::string* why) {
  if (!Worker::start(display, why)) return nullptr;
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility());
}

AtspiAccessibility::~AtspiAccessibility() = default;

Element AtspiAccessibility::application(int32_t pid) {
  return std::make_shared<AtspiElement>(AtspiElement::Kind::application, nullptr, pid);
}

Element AtspiAccessibility::systemWide() {
  return std::make_shared<AtspiElement>(AtspiElement::Kind::systemWide, nullptr, 0);
}

AXError AtspiAccessibility::setMessagingTimeout(const Element& element, float seconds) {
  if (!element || seconds < 0) return AXError::illegalArgument;
  return AXError::success;
}

Result<Value> AtspiAccessibility::copyAttributeValue(const Element& element, std::string_view attribute) {
  return Worker::instance()->run([&]() -> Result<Value> {
    const auto* e = dynamic_cast<const AtspiElement*>(element.get());
    if (e && e->kind() == AtspiElement::Kind::systemWide) {
      if (attribute != "AXFocusedApplication") return std::unexpected(AXError::attributeUnsupported);
      Display* d = Worker::instance()->x();
      const auto active = activeWindow(d);
      const auto pid = active ? pidOfWindow(d, *active) : std::nullopt;
      if (!pid) return std::unexpected(AXError::noValue);
      AXError error = AXError::success;
      AtspiAccessible* app = applicationOf(*pid, &error);
      if (!app) return std::unexpected(error == AXError::invalidUIElement ? AXError::noValue : error);
      return Value(node(app));
    }
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return std::unexpected(error);
    return read(a.get(), attribute);
  });
}

Result<std::vector<Value>> AtspiAccessibility::copyMultipleAttributeValues(const Element& element,
                                                                           std::span<const std::string_view> attributes,
                                                                           bool stopOnError) {
  return Worker::instance()->run([&]() -> Result<std::vector<Value>> {
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return std::unexpected(error);
    std::vector<Value> out;
    for (const auto name : attributes) {
      auto v = read(a.get(), name);
      if (!v) {
        // An application that does not answer, or an object that is gone, fails the whole request.
        if (stopOnError || v.error() == AXError::cannotComplete || v.error() == AXError::invalidUIElement) {
          return std::unexpected(v.error());
        }
        out.emplace_back(ErrorValue{v.error()});
        continue;
      }
      out.push_back(std::move(*v));
    }
    return out;
  });
}

Result<std::vector<Value>> AtspiAccessibility::copyAttributeValues(const Element& element, std::string_view attribute,
                                                                   int64_t index, int64_t maxValues) {
  if (index < 0 || maxValues < 0) return std::unexpected(AXError::illegalArgument);
  return Worker::instance()->run([&]() -> Result<std::vector<Value>> {
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return std::unexpected(error);
    const bool windows = attribute == "AXWindows";
    if (attribute != "AXChildren" && !windows) {
      auto v = read(a.get(), attribute);
      if (!v) return std::unexpected(v.error());
      const auto* arr = v->array();
      if (!arr) return std::unexpected(AXError::illegalArgument);
      std::vector<Value> out;
      for (int64_t i = index; i < static_cast<int64_t>(arr->items.size()) && i < index + maxValues; ++i) {
        out.push_back(arr->items[static_cast<size_t>(i)]);
      }
      return out;
    }
    // Only the asked-for children are fetched.
    auto children = childrenOf(a.get(), windows, index, maxValues);
    if (!children) return std::unexpected(children.error());
    std::vector<Value> out;
    for (auto& c : *children) out.emplace_back(std::move(c));
    return out;
  });
}

Result<Value> AtspiAccessibility::copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                                                  const Value& parameter) {
  return Worker::instance()->run([&]() -> Result<Value> {
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return std::unexpected(error);
    if (attribute != "AXStringForRange" && attribute != "AXBoundsForRange") {
      return std::unexpected(AXError::attributeUnsupported);
    }
    const auto* range = std::get_if<Range>(&parameter);
    if (!range || range->location < 0 || range->length < 0) return std::unexpected(AXError::illegalArgument);
    GError* e = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a.get(), &e);
    if (e) return std::unexpected(fromGError(e));
    if (isTypedInto(a.get(), role) || !hasInterface(a.get(), "Text")) return std::unexpected(AXError::noValue);
    if (attribute == "AXBoundsForRange") {
      AtspiRect* r = atspi_text_get_range_extents(ATSPI_TEXT(a.get()), static_cast<gint>(range->location),
                                                  static_cast<gint>(range->location + range->length),
                                                  ATSPI_COORD_TYPE_SCREEN, &e);
      if (e) return std::unexpected(fromGError(e));
      if (!r) return std::unexpected(AXError::noValue);
      const Rect out{{double(r->x), double(r->y)}, {double(r->width), double(r->height)}};
      g_boxed_free(ATSPI_TYPE_RECT, r);
      return Value(out);
    }
    std::string s = take(atspi_text_get_text(ATSPI_TEXT(a.get()), static_cast<gint>(range->location),
                                             static_cast<gint>(range->location + range->length), &e));
    if (e) return std::unexpected(fromGError(e));
    return Value(std::move(s));
  });
}

Result<Element> AtspiAccessibility::copyElementAtPosition(const Element& element, float x, float y) {
  return Worker::instance()->run([&]() -> Result<Element> {
    const auto* e = dynamic_cast<const AtspiElement*>(element.get());
    if (!e) return std::unexpected(AXError::illegalArgument);
    AXError error = AXError::success;
    Held app;
    if (e->kind() == AtspiElement::Kind::systemWide) {
      const auto pid = pidAt(Worker::instance()->x(), x, y);
      if (!pid) return std::unexpected(AXError::noValue);
      app.reset(applicationOf(*pid, &error));
      if (!app) return std::unexpected(error == AXError::invalidUIElement ? AXError::noValue : error);
    } else {
      app.reset(resolve(element, &error));
      if (!app) return std::unexpected(error);
    }
    return elementAt(app.get(), x, y);
  });
}

AXError AtspiAccessibility::setAttributeValue(const Element& element, std::string_view attribute, const Value& value) {
  return Worker::instance()->run([&]() -> AXError {
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return error;
    if (attribute == "AXFocused" && value.number().value_or(0) != 0 && hasInterface(a.get(), "Component")) {
      GError* e = nullptr;
      const bool ok = atspi_component_grab_focus(ATSPI_COMPONENT(a.get()), &e);
      if (e) return fromGError(e);
      return ok ? AXError::success : AXError::failure;
    }
    return AXError::attributeUnsupported;
  });
}

Result<int32_t> AtspiAccessibility::getPid(const Element& element) {
  return Worker::instance()->run([&]() -> Result<int32_t> {
    const auto* e = dynamic_cast<const AtspiElement*>(element.get());
    if (e && e->kind() == AtspiElement::Kind::application) return e->pid();
    AXError error = AXError::success;
    Held a(resolve(element, &error));
    if (!a) return std::unexpected(error);
    GError* ge = nullptr;
    const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(a.get(), &ge));
    if (ge) return std::unexpected(fromGError(ge));
    return pid;
  });
}

bool AtspiAccessibility::isProcessTrusted() {
  return Worker::instance()->run([]() -> bool {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return false;
    GError* e = nullptr;
    atspi_accessible_get_child_count(desktop, &e);
    g_object_unref(desktop);
    if (e) {
      fromGError(e);
      return false;
    }
    return true;
  });
}

}  // namespace platform::accessibility
