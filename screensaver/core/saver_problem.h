#pragma once
// The situations the fix-it card tells the user about, with their fixed texts.

#include <ostream>
#include <string_view>

#include "screensaver/core/saver_config.h"

namespace tal::screensaver {

class SaverProblem {
 public:
  enum Kind { setup, reconnect, teamNotFound, offline, serverTrouble };
  constexpr SaverProblem(Kind k) : kind_(k) {}  // NOLINT: implicit, so SaverProblem::setup reads as a value
  // A missing session token asks to reconnect; every other configuration problem asks for set-up.
  explicit SaverProblem(const ConfigProblem& problem);

  constexpr Kind kind() const { return kind_; }
  bool operator==(const SaverProblem&) const = default;

  std::string_view headline() const;
  std::string_view fix() const;

 private:
  Kind kind_;
};
std::ostream& operator<<(std::ostream& os, const SaverProblem& p);

}  // namespace tal::screensaver
