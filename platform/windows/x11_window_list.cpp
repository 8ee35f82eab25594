#include "platform/windows/x11_window_list.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/x11/x11_support.h"

namespace platform::windows {

namespace {

constexpr const char* kAtomNames[] = {
    "WM_STATE",
    "_NET_CLIENT_LIST",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};
enum AtomIndex {
  kWmState,
  kClientList,
  kUtf8String,
  kWmPid,
  kWmName,
  kOpacity,
  kState,
  kStateHidden,
  kStateAbove,
  kType,
  kTypeDesktop,
  kTypeDock,
  kFirstMenuType,  // this one and every type after it float like menus
  kAtomCount = sizeof(kAtomNames) / sizeof(kAtomNames[0]),
};

constexpr int64_t kAboveLayer = 3;
constexpr int64_t kDockLayer = 20;
constexpr int64_t kMenuLayer = 101;
// How deep a frame may nest its client.
constexpr int kClientSearchDepth = 3;
constexpr uint32_t kMaxPropertyWords = 1 << 16;

// A reply (or nothing, on an error: the window is gone) that frees itself.
template <typename T>
struct Reply {
  T* r = nullptr;
  Reply() = default;
  explicit Reply(T* reply) : r(reply) {}
  Reply(Reply&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    std::swap(r, o.r);
    return *this;
  }
  ~Reply() { std::free(r); }
  explicit operator bool() const { return r != nullptr; }
  T* operator->() const { return r; }
};

// The reply of a request; any error makes it empty.
template <typename T, typename Cookie, typename Fn>
Reply<T> take(xcb_connection_t* c, Fn replyFn, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  T* reply = replyFn(c, cookie, &error);
  if (error) {
    std::free(error);
    std::free(reply);
    return Reply<T>();
  }
  return Reply<T>(reply);
}

Reply<xcb_get_property_reply_t> takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return take<xcb_get_property_reply_t>(c, xcb_get_property_reply, cookie);
}

bool present(const Reply<xcb_get_property_reply_t>& p) {
  return p && p->type != XCB_ATOM_NONE;
}

// The 32-bit items of a property of the given type; empty for any other type or format.
std::vector<uint32_t> cardinals(const Reply<xcb_get_property_reply_t>& p, xcb_atom_t type) {
  if (!p || p->type != type || p->format != 32) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p.r));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(p.r) / 4);
}

std::optional<std::string> text(const Reply<xcb_get_property_reply_t>& p, xcb_atom_t utf8String) {
  if (!p || p->format != 8) return std::nullopt;
  const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(p.r)),
                               static_cast<size_t>(xcb_get_property_value_length(p.r)));
  if (p->type == utf8String) return std::string(bytes);
  if (p->type == XCB_ATOM_STRING) return x11::latin1ToUtf8(bytes);
  return std::nullopt;
}

bool contains(const std::vector<uint32_t>& atoms, xcb_atom_t a) {
  return std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

std::optional<std::string> processName(int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

// A window of the list and how it is read.
struct Client {
  xcb_window_t window = 0;
  bool overrideRedirect = false;
};

}  // namespace

// Requests are sent in stages, each for every window at once, and the replies collected after:
// a list costs a handful of round trips, not a handful per window.
struct X11WindowList::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t atoms[kAtomCount] = {};
  mutable std::mutex mu;

  ~Impl() { x11::disconnect(c); }

  xcb_get_property_cookie_t property(xcb_window_t w, int atom, uint32_t words = kMaxPropertyWords) const {
    return xcb_get_property(c, 0, w, atoms[atom], XCB_GET_PROPERTY_TYPE_ANY, 0, words);
  }

  bool hasWmState(xcb_window_t w) const { return present(takeProperty(c, property(w, kWmState, 0))); }

  std::vector<xcb_window_t> children(xcb_window_t w) const {
    const auto tree = take<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, w));
    if (!tree) return {};
    const auto* kids = xcb_query_tree_children(tree.r);
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.r));
  }

  std::vector<xcb_window_t> managedClients() const {
    const auto list = cardinals(takeProperty(c, property(root, kClientList)), XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The first window below `top` (breadth first) that carries WM_STATE, else `top`: the slow path
  // for a frame whose client the window manager's list does not name.
  xcb_window_t searchClient(xcb_window_t top, std::vector<xcb_window_t> level) const {
    for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level) {
        if (hasWmState(w)) return w;
        if (depth + 1 < kClientSearchDepth) {
          for (xcb_window_t k : children(w)) next.push_back(k);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  // The clients the top-level windows stand for, in their order; a top-level that vanished, is
  // input-only or (for the on-screen list) not viewable stands for none. A top-level carrying
  // WM_STATE is its own client; inside a frame, the child the window manager lists as a client is
  // asked first; an override-redirect window stands for itself.
  std::vector<std::optional<Client>> clientsOf(const std::vector<xcb_window_t>& tops, const ListOptions& options,
                                               const std::vector<xcb_window_t>& managed) const {
    struct TopCookies {
      xcb_get_window_attributes_cookie_t attrs;
      xcb_get_property_cookie_t state;
      xcb_query_tree_cookie_t tree;
    };
    std::vector<TopCookies> cookies;
    cookies.reserve(tops.size());
    for (xcb_window_t t : tops) {
      cookies.push_back({xcb_get_window_attributes(c, t), property(t, kWmState, 0), xcb_query_tree(c, t)});
    }
    std::vector<std::optional<Client>> out(tops.size());
    std::vector<std::vector<xcb_window_t>> kids(tops.size());
    std::vector<std::optional<xcb_window_t>> hinted(tops.size());
    for (size_t i = 0; i < tops.size(); ++i) {
      const auto a = take<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, cookies[i].attrs);
      const auto state = takeProperty(c, cookies[i].state);
      const auto tree = take<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, cookies[i].tree);
      if (!a || !tree || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      if (options.scope == Scope::onScreen && a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (a->override_redirect || present(state)) {
        out[i] = Client{tops[i], a->override_redirect != 0};
        continue;
      }
      const auto* k = xcb_query_tree_children(tree.r);
      kids[i].assign(k, k + xcb_query_tree_children_length(tree.r));
      for (xcb_window_t w : kids[i]) {
        if (std::binary_search(managed.begin(), managed.end(), w)) {
          hinted[i] = w;
          break;
        }
      }
      out[i] = Client{tops[i], false};  // until a child proves to be the client
    }
    // The listed children must carry WM_STATE too.
    std::vector<std::optional<xcb_get_property_cookie_t>> checks(tops.size());
    for (size_t i = 0; i < tops.size(); ++i) {
      if (hinted[i]) checks[i] = property(*hinted[i], kWmState, 0);
    }
    for (size_t i = 0; i < tops.size(); ++i) {
      if (!out[i] || out[i]->overrideRedirect || kids[i].empty()) continue;
      if (checks[i] && present(takeProperty(c, *checks[i]))) {
        out[i]->window = *hinted[i];
      } else {
        out[i]->window = searchClient(tops[i], kids[i]);
      }
    }
    // Replies nobody asked for are dropped by XCB once their cookies are gone; none are left here.
    return out;
  }

  // The records of these clients, in their order; nothing for a client that vanished or that the
  // options leave out.
  std::vector<std::optional<Record>> describe(const std::vector<std::optional<Client>>& clients,
                                              const ListOptions& options) const {
    struct Cookies {
      xcb_get_window_attributes_cookie_t attrs;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
      xcb_get_property_cookie_t type, state, pid, netName, wmName, opacity;
    };
    std::vector<std::optional<Cookies>> cookies(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!clients[i]) continue;
      const xcb_window_t w = clients[i]->window;
      cookies[i] = Cookies{xcb_get_window_attributes(c, w),
                           xcb_get_geometry(c, w),
                           xcb_translate_coordinates(c, w, root, 0, 0),
                           property(w, kType),
                           property(w, kState),
                           property(w, kWmPid),
                           property(w, kWmName),
                           xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords),
                           property(w, kOpacity)};
    }
    std::vector<std::optional<Record>> out(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!cookies[i]) continue;
      const auto& k = *cookies[i];
      // Every reply is taken, even when an earlier one already decided the record.
      const auto a = take<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, k.attrs);
      const auto g = take<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, k.geometry);
      const auto o = take<xcb_translate_coordinates_reply_t>(c, xcb_translate_coordinates_reply, k.origin);
      const auto type = takeProperty(c, k.type);
      const auto state = takeProperty(c, k.state);
      const auto pid = takeProperty(c, k.pid);
      const auto netName = takeProperty(c, k.netName);
      const auto wmName = takeProperty(c, k.wmName);
      const auto opacity = takeProperty(c, k.opacity);
      if (!a || !g || !o || !type || !state || !pid || !netName || !wmName || !opacity) continue;  // gone

      const auto types = cardinals(type, XCB_ATOM_ATOM);
      const auto states = cardinals(state, XCB_ATOM_ATOM);
      const bool desktop = contains(types, atoms[kTypeDesktop]);
      if (desktop && options.excludeDesktopElements) continue;
      const bool onScreen = a->map_state == XCB_MAP_STATE_VIEWABLE && !contains(states, atoms[kStateHidden]);
      if (options.scope == Scope::onScreen && !onScreen) continue;

      int64_t layer = 0;
      const bool menuLike =
          std::any_of(atoms + kFirstMenuType, atoms + kAtomCount, [&](xcb_atom_t t) { return contains(types, t); });
      if (desktop) {
        layer = kDesktopLayer;
      } else if (clients[i]->overrideRedirect || menuLike) {
        layer = kMenuLayer;
      } else if (contains(types, atoms[kTypeDock])) {
        layer = kDockLayer;
      } else if (contains(states, atoms[kStateAbove])) {
        layer = kAboveLayer;
      }

      Record r;
      r.emplace(kWindowNumber, clients[i]->window);
      r.emplace(kWindowBounds, boundsRecord(o->dst_x, o->dst_y, g->width, g->height));
      r.emplace(kWindowLayer, layer);
      r.emplace(kWindowIsOnscreen, onScreen);
      if (const auto p = cardinals(pid, XCB_ATOM_CARDINAL); !p.empty()) {
        const auto value = static_cast<int32_t>(p[0]);
        r.emplace(kWindowOwnerPID, value);
        if (auto name = processName(value)) r.emplace(kWindowOwnerName, std::move(*name));
      }
      auto title = text(netName, atoms[kUtf8String]);
      if (!title) title = text(wmName, atoms[kUtf8String]);
      if (title) r.emplace(kWindowName, std::move(*title));
      if (const auto v = cardinals(opacity, XCB_ATOM_CARDINAL); !v.empty()) {
        r.emplace(kWindowAlpha, static_cast<double>(v[0]) / 4294967295.0);
      }
      out[i] = std::move(r);
    }
    return out;
  }

  // The child of the root that holds w; nothing for the root itself or a window that is gone.
  std::optional<xcb_window_t> topLevelOf(xcb_window_t w) const {
    for (;;) {
      const auto tree = take<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, w));
      if (!tree || tree->parent == XCB_WINDOW_NONE) return std::nullopt;
      if (tree->parent == root) return w;
      w = tree->parent;
    }
  }
};

std::unique_ptr<X11WindowList> X11WindowList::open(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  int screenNumber = 0;
  const auto connected = x11::connect(displayName, &screenNumber);
  if (!connected) return nullptr;
  impl->c = *connected;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  impl->root = it.data->root;
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(impl->c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  }
  for (int i = 0; i < kAtomCount; ++i) {
    const auto reply = take<xcb_intern_atom_reply_t>(impl->c, xcb_intern_atom_reply, cookies[i]);
    if (!reply) return nullptr;
    impl->atoms[i] = reply->atom;
  }
  return std::unique_ptr<X11WindowList>(new X11WindowList(std::move(impl)));
}

X11WindowList::X11WindowList(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11WindowList::~X11WindowList() = default;

std::optional<std::vector<Record>> X11WindowList::list(const ListOptions& options) const {
  std::lock_guard lock(impl_->mu);
  xcb_connection_t* c = impl_->c;
  const auto treeCookie = xcb_query_tree(c, impl_->root);
  const auto managed = impl_->managedClients();
  const auto tree = take<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, treeCookie);
  if (!tree) return std::nullopt;
  const auto* kids = xcb_query_tree_children(tree.r);
  // The root's children come bottom to top.
  std::vector<xcb_window_t> tops(kids, kids + xcb_query_tree_children_length(tree.r));
  std::reverse(tops.begin(), tops.end());
  std::vector<Record> out;
  for (auto& r : impl_->describe(impl_->clientsOf(tops, options, managed), options)) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::vector<Record>> X11WindowList::window(WindowID id) const {
  std::lock_guard lock(impl_->mu);
  xcb_connection_t* c = impl_->c;
  std::vector<Record> out;
  if (id == 0 || id == impl_->root) return out;
  const auto a =
      take<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, id));
  if (!a || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return out;
  const auto top = impl_->topLevelOf(id);
  if (!top) return out;
  const ListOptions any{Scope::all, false};
  // Only a client (or a top-level window that stands for itself) is a window of the list.
  const auto client = impl_->clientsOf({*top}, any, impl_->managedClients()).front();
  if (!client || client->window != id) return out;
  if (auto r = impl_->describe({client}, any).front()) out.push_back(std::move(*r));
  return out;
}

}  // namespace platform::windows
