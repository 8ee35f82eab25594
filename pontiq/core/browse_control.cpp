#include "pontiq/core/browse_control.h"

namespace pontiq::core {

std::vector<BrowseControl::Action> BrowseControl::report(BrowseState s) {
  if (lastState_ == s) return {};
  lastState_ = s;
  return {Report{s}};
}

std::vector<BrowseControl::Action> BrowseControl::end(BrowseState reporting) {
  // Every callback of the browse that ends is stale from here on, running or not.
  ++generation_;
  std::vector<Action> out;
  if (isRunning_) {
    isRunning_ = false;
    out.emplace_back(Cancel{});
  }
  out.emplace_back(LoseAll{});
  for (auto& a : report(reporting)) out.push_back(a);
  return out;
}

std::vector<BrowseControl::Action> BrowseControl::start() {
  if (!isRunning_) {
    ++generation_;
    isRunning_ = true;
    lastState_.reset();
    return {Create{generation_}};
  }
  // A second start re-announces the current state, even though it is a repeat.
  if (lastState_) return {Report{*lastState_}};
  return {};
}

std::vector<BrowseControl::Action> BrowseControl::stop() {
  lastState_.reset();
  return end(BrowseState::stopped);
}

std::vector<BrowseControl::Action> BrowseControl::update(const Update& u, uint64_t g) {
  if (!isCurrent(g)) return {};
  if (std::holds_alternative<Ready>(u)) return report(BrowseState::browsing);
  if (const auto* w = std::get_if<Waiting>(&u)) {
    // Waiting for the network is not a change: the rooms stay until a failure or a stop.
    if (w->policyDenied) return end(BrowseState::denied);
    return {};
  }
  if (const auto* f = std::get_if<Failed>(&u)) return end(f->policyDenied ? BrowseState::denied : BrowseState::failed);
  return {};
}

std::ostream& operator<<(std::ostream& os, const BrowseControl::Action& a) {
  struct V {
    std::ostream& os;
    void operator()(const BrowseControl::Create& c) const { os << "create(" << c.generation << ")"; }
    void operator()(const BrowseControl::Report& r) const { os << "report(" << wordOf(r.state) << ")"; }
    void operator()(const BrowseControl::Cancel&) const { os << "cancel"; }
    void operator()(const BrowseControl::LoseAll&) const { os << "loseAll"; }
  };
  std::visit(V{os}, a);
  return os;
}

}  // namespace pontiq::core
