#include "platform/windows/sim_window_list.h"

#include <algorithm>

namespace platform::windows {

SimWindowList::Entry* SimWindowList::find(WindowID id) {
  for (auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const SimWindowList::Entry* SimWindowList::find(WindowID id) const {
  for (const auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

WindowID SimWindowList::open(const SimWindow& w) {
  std::lock_guard lock(mu_);
  const WindowID id = nextID_++;
  entries_.insert(entries_.begin(), Entry{id, w, std::nullopt, true});
  return id;
}

void SimWindowList::move(WindowID id, double x, double y) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) {
    e->window.bounds.x = x;
    e->window.bounds.y = y;
  }
}

void SimWindowList::resize(WindowID id, double width, double height) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) {
    e->window.bounds.width = width;
    e->window.bounds.height = height;
  }
}

void SimWindowList::setTitle(WindowID id, std::optional<std::string> title) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) e->window.title = std::move(title);
}

void SimWindowList::setAlpha(WindowID id, std::optional<double> alpha) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) e->window.alpha = alpha;
}

void SimWindowList::raise(WindowID id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it != entries_.end()) std::rotate(entries_.begin(), it, it + 1);
}

void SimWindowList::unmap(WindowID id) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) e->mapped = false;
}

void SimWindowList::map(WindowID id) {
  std::lock_guard lock(mu_);
  if (auto* e = find(id)) e->mapped = true;
}

void SimWindowList::close(WindowID id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void SimWindowList::insertRecord(Record r, bool onScreen) {
  std::lock_guard lock(mu_);
  const auto id = uint32At(r, kWindowNumber);
  entries_.insert(entries_.begin(), Entry{id, SimWindow{}, std::move(r), onScreen});
}

void SimWindowList::setFailing(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

int SimWindowList::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

Record SimWindowList::recordOf(const Entry& e) {
  if (e.raw) return *e.raw;
  const auto& w = e.window;
  Record r;
  r.emplace(kWindowNumber, *e.id);
  r.emplace(kWindowBounds, boundsRecord(w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height));
  if (w.pid) r.emplace(kWindowOwnerPID, *w.pid);
  if (w.owner) r.emplace(kWindowOwnerName, *w.owner);
  if (w.title) r.emplace(kWindowName, *w.title);
  r.emplace(kWindowLayer, w.desktopElement ? kDesktopLayer : w.layer);
  if (w.alpha) r.emplace(kWindowAlpha, *w.alpha);
  r.emplace(kWindowIsOnscreen, e.mapped);
  return r;
}

std::optional<std::vector<Record>> SimWindowList::list(const ListOptions& options) const {
  std::lock_guard lock(mu_);
  ++queries_;
  if (fail_) return std::nullopt;
  std::vector<Record> out;
  for (const auto& e : entries_) {
    if (options.scope == Scope::onScreen && !e.mapped) continue;
    if (options.excludeDesktopElements && !e.raw && e.window.desktopElement) continue;
    out.push_back(recordOf(e));
  }
  return out;
}

std::optional<std::vector<Record>> SimWindowList::window(WindowID id) const {
  std::lock_guard lock(mu_);
  ++queries_;
  if (fail_) return std::nullopt;
  std::vector<Record> out;
  if (const auto* e = find(id)) out.push_back(recordOf(*e));
  return out;
}

}  // namespace platform::windows
