#include "screensaver/core/saver_problem.h"

namespace tal::screensaver {

SaverProblem::SaverProblem(const ConfigProblem& problem)
    : kind_(problem.kind == ConfigProblem::Kind::missingField && problem.key == "sessionToken" ? reconnect : setup) {}

std::string_view SaverProblem::headline() const {
  switch (kind_) {
    case setup: return "Your team isn\u2019t on this screen yet";
    case reconnect: return "This screen saver was signed out";
    case teamNotFound: return "This screen saver\u2019s team isn\u2019t available";
    case offline: return "Can\u2019t reach Talvane";
    case serverTrouble: return "Your team\u2019s canvas isn\u2019t loading";
  }
  return {};
}

std::string_view SaverProblem::fix() const {
  switch (kind_) {
    case setup: return "Open Talvane \u2192 Settings \u2192 Screen Saver to set it up.";
    case reconnect: return "Open Talvane \u2192 Settings \u2192 Screen Saver and press Reconnect.";
    case teamNotFound: return "Open Talvane \u2192 Settings \u2192 Screen Saver and choose another team.";
    case offline: return "Check this Mac\u2019s internet connection. Trying again automatically.";
    case serverTrouble: return "Trying again automatically.";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const SaverProblem& p) {
  static constexpr const char* kNames[] = {"setup", "reconnect", "teamNotFound", "offline", "serverTrouble"};
  return os << kNames[p.kind()];
}

}  // namespace tal::screensaver
