#pragma once
// The saver's log lines ("saver.<area>: key=value …"): standard error until the program sets a sink.

#include <functional>
#include <string_view>

namespace tal::screensaver {

struct SaverLog {
  enum class Level { info, error, notice };  // notice: the default level
  using Sink = std::function<void(Level level, std::string_view line)>;
  static void setSink(Sink sink);  // none: back to standard error
  static void info(std::string_view line);
  static void error(std::string_view line);
  static void notice(std::string_view line);
};

}  // namespace tal::screensaver
