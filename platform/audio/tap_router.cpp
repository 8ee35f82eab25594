#include "platform/audio/tap_router.h"

#include <algorithm>

namespace platform::audio {

TapRouter& TapRouter::process() {
  // Never destroyed: a backend held in a static object may still release its taps at exit.
  static auto* router = new TapRouter;
  return *router;
}

uint64_t TapRouter::addTap(const Server& server, std::string sink, std::set<int32_t> excludedPids) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextTap_++;
  State& s = servers_[server];
  // A sink made anew may take what its namesake could not.
  std::erase_if(s.refused, [&](const auto& entry) { return entry.second == sink; });
  s.taps[id] = {std::move(sink), std::move(excludedPids), false};
  return id;
}

void TapRouter::removeTap(const Server& server, uint64_t tap) {
  std::lock_guard lock(mu_);
  const auto s = servers_.find(server);
  if (s != servers_.end()) s->second.taps.erase(tap);
}

void TapRouter::setRead(const Server& server, uint64_t tap, bool read) {
  std::lock_guard lock(mu_);
  const auto s = servers_.find(server);
  if (s == servers_.end()) return;
  const auto t = s->second.taps.find(tap);
  if (t != s->second.taps.end()) t->second.read = read;
}

std::optional<TapRouter::Move> TapRouter::route(const Server& server, const Stream& stream) {
  std::lock_guard lock(mu_);
  const auto it = servers_.find(server);
  if (it == servers_.end()) return std::nullopt;
  State& s = it->second;
  const Tap* pick = nullptr;
  for (const auto& [id, tap] : s.taps) {  // in creation order
    if (stream.pid && tap.excludedPids.contains(*stream.pid)) continue;
    if (tap.read) {
      pick = &tap;
      break;
    }
    if (pick == nullptr) pick = &tap;
  }
  if (pick != nullptr) {
    if (!stream.onTapSink) s.origins.try_emplace(stream.index, stream.sink);
    if (pick->sink == stream.sink || s.refused.contains({stream.index, pick->sink})) return std::nullopt;
    return Move{pick->sink, true};
  }
  const auto origin = s.origins.find(stream.index);
  if (origin == s.origins.end()) return std::nullopt;
  // Back home, or moved by someone else to a real sink: either way it is no tap's any more.
  if (origin->second == stream.sink || !stream.onTapSink) {
    s.origins.erase(origin);
    return std::nullopt;
  }
  if (s.refused.contains({stream.index, origin->second})) return std::nullopt;
  return Move{origin->second, false};
}

void TapRouter::refused(const Server& server, uint32_t index, const std::string& sink) {
  std::lock_guard lock(mu_);
  servers_[server].refused.emplace(index, sink);
}

void TapRouter::forget(const Server& server, uint32_t index) {
  std::lock_guard lock(mu_);
  const auto it = servers_.find(server);
  if (it == servers_.end()) return;
  it->second.origins.erase(index);
  std::erase_if(it->second.refused, [&](const auto& entry) { return entry.first == index; });
}

void TapRouter::forgetIfIdle(const Server& server) {
  std::lock_guard lock(mu_);
  const auto it = servers_.find(server);
  if (it != servers_.end() && it->second.taps.empty()) servers_.erase(it);
}

size_t TapRouter::tapCount(const Server& server) const {
  std::lock_guard lock(mu_);
  const auto it = servers_.find(server);
  return it == servers_.end() ? 0 : it->second.taps.size();
}

}  // namespace platform::audio
