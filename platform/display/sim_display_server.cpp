#include "platform/display/sim_display_server.h"

#include <algorithm>
#include <cmath>

namespace platform::display {

SimDisplay SimDisplayServer::display(DisplayID id, double x, double y, double width, double height, double scale) {
  SimDisplay d;
  d.id = id;
  d.bounds = Bounds{x, y, width, height};
  d.mode =
      DisplayMode{std::llround(width * scale), std::llround(height * scale), std::llround(width), std::llround(height)};
  d.screenScale = scale;
  return d;
}

const SimDisplay* SimDisplayServer::find(DisplayID id) const {
  for (const auto& d : displays_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

SimDisplay* SimDisplayServer::find(DisplayID id) {
  for (auto& d : displays_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

void SimDisplayServer::plug(const SimDisplay& d) {
  std::lock_guard lock(mu_);
  if (auto* existing = find(d.id)) {
    *existing = d;
  } else {
    displays_.push_back(d);
  }
  if (!main_) main_ = d.id;
}

void SimDisplayServer::unplug(DisplayID id) {
  std::lock_guard lock(mu_);
  std::erase_if(displays_, [id](const SimDisplay& d) { return d.id == id; });
  if (main_ == id) main_ = displays_.empty() ? std::nullopt : std::optional<DisplayID>(displays_.front().id);
}

void SimDisplayServer::setMode(DisplayID id, std::optional<DisplayMode> mode) {
  std::lock_guard lock(mu_);
  if (auto* d = find(id)) {
    d->mode = mode;
    if (mode && mode->width > 0)
      d->screenScale = static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
  }
}

void SimDisplayServer::setBounds(DisplayID id, const Bounds& bounds) {
  std::lock_guard lock(mu_);
  if (auto* d = find(id)) d->bounds = bounds;
}

void SimDisplayServer::setAsleep(DisplayID id, bool asleep) {
  std::lock_guard lock(mu_);
  if (auto* d = find(id)) d->asleep = asleep;
}

void SimDisplayServer::setMain(DisplayID id) {
  std::lock_guard lock(mu_);
  main_ = id;
}

void SimDisplayServer::setQueriesFail(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

std::optional<std::vector<DisplayID>> SimDisplayServer::activeDisplayList() const {
  std::lock_guard lock(mu_);
  if (fail_) return std::nullopt;
  std::vector<DisplayID> ids;
  for (const auto& d : displays_) {
    if (d.active && !d.asleep) ids.push_back(d.id);
  }
  return ids;
}

std::optional<std::vector<DisplayID>> SimDisplayServer::onlineDisplayList() const {
  std::lock_guard lock(mu_);
  if (fail_) return std::nullopt;
  std::vector<DisplayID> ids;
  for (const auto& d : displays_) ids.push_back(d.id);
  return ids;
}

DisplayID SimDisplayServer::mainDisplayID() const {
  std::lock_guard lock(mu_);
  return main_.value_or(0);
}

Bounds SimDisplayServer::displayBounds(DisplayID id) const {
  std::lock_guard lock(mu_);
  const auto* d = find(id);
  return d ? d->bounds : Bounds{};
}

std::optional<DisplayMode> SimDisplayServer::currentMode(DisplayID id) const {
  std::lock_guard lock(mu_);
  const auto* d = find(id);
  return d ? d->mode : std::nullopt;
}

bool SimDisplayServer::isAsleep(DisplayID id) const {
  std::lock_guard lock(mu_);
  const auto* d = find(id);
  return d != nullptr && d->asleep;
}

std::optional<std::vector<DisplayID>> SimDisplayServer::displaysWithPoint(double x, double y, uint32_t maxCount) const {
  std::lock_guard lock(mu_);
  if (fail_) return std::nullopt;
  std::vector<DisplayID> ids;
  for (const auto& d : displays_) {
    if (ids.size() >= maxCount) break;
    if (contains(d.bounds, x, y)) ids.push_back(d.id);
  }
  return ids;
}

std::optional<std::vector<DisplayID>> SimDisplayServer::displaysWithRect(const Bounds& r, uint32_t maxCount) const {
  std::lock_guard lock(mu_);
  if (fail_) return std::nullopt;
  std::vector<DisplayID> ids;
  for (const auto& d : displays_) {
    if (ids.size() >= maxCount) break;
    if (meets(d.bounds, r)) ids.push_back(d.id);
  }
  return ids;
}

std::vector<Screen> SimDisplayServer::screens() const {
  std::lock_guard lock(mu_);
  std::vector<Screen> out;
  auto add = [&out](const SimDisplay& d) {
    if (d.screenScale)
      out.push_back(Screen{d.screenNamesDisplay ? std::optional(d.id) : std::nullopt, *d.screenScale});
  };
  if (const auto* m = main_ ? find(*main_) : nullptr) add(*m);
  for (const auto& d : displays_) {
    if (!main_ || d.id != *main_) add(d);
  }
  return out;
}

}  // namespace platform::display
