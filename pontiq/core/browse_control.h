#pragma once
// The bookkeeping behind browse start and stop and the browser's state changes: which browser
// generation is current, when a state is reported (a repeat is not), and how a start, a stop, a
// failure or a refused local-network access begins or ends a browse. Pure; the room browser
// carries out the actions it returns, in order.

#include <cstdint>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "pontiq/core/words.h"

namespace pontiq::core {

class BrowseControl {
 public:
  struct Create {
    uint64_t generation = 0;
    bool operator==(const Create&) const = default;
  };
  struct Report {
    BrowseState state;
    bool operator==(const Report&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  struct LoseAll {
    bool operator==(const LoseAll&) const = default;
  };
  using Action = std::variant<Create, Report, Cancel, LoseAll>;

  struct Waiting {
    bool policyDenied = false;
    bool operator==(const Waiting&) const = default;
  };
  struct Failed {
    bool policyDenied = false;
    bool operator==(const Failed&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  using Update = std::variant<Waiting, Failed, Ready, Other>;

  std::vector<Action> start();
  std::vector<Action> stop();
  std::vector<Action> update(const Update& update, uint64_t generation);
  bool isCurrent(uint64_t g) const { return isRunning_ && g == generation_; }

  uint64_t generation() const { return generation_; }
  bool isRunning() const { return isRunning_; }
  const std::optional<BrowseState>& lastState() const { return lastState_; }

 private:
  std::vector<Action> report(BrowseState s);
  std::vector<Action> end(BrowseState reporting);

  uint64_t generation_ = 0;
  bool isRunning_ = false;
  std::optional<BrowseState> lastState_;
};

std::ostream& operator<<(std::ostream& os, const BrowseControl::Action& a);

}  // namespace pontiq::core
