#pragma once
// A Python script as a child process speaking JSON lines on its standard input and output, for the
// interop tests against independent implementations. It runs under /usr/bin/python3, the one that sees
// Debian's Python packages; a script that cannot run says {"skip": why}. The child is the test's to
// end: the destructor closes its input, gives it five seconds to finish, then kills it.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc::testing {

class ScriptChild {
 public:
  explicit ScriptChild(const std::string& script);
  ~ScriptChild();
  ScriptChild(const ScriptChild&) = delete;
  ScriptChild& operator=(const ScriptChild&) = delete;

  bool ok() const { return pid_ > 0; }
  // One line on the script's input.
  void send(const nlohmann::json& line);
  // The last line holding `key` that arrived so far, or the script's "skip" line.
  std::optional<nlohmann::json> latest(const std::string& key);
  // The same, waiting up to `within` nanoseconds for it.
  std::optional<nlohmann::json> wait_for(const std::string& key, Instant within);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::map<std::string, nlohmann::json> last_;  // by each key a line holds
};

}  // namespace talpontiq::rtc::testing
