#include "screensaver/view/saver_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tal::screensaver {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
SaverLog::Sink& sink() {
  static SaverLog::Sink s;
  return s;
}

void write(SaverLog::Level level, std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(level, line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

}  // namespace

void SaverLog::setSink(Sink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}
void SaverLog::info(std::string_view line) { write(Level::info, line); }
void SaverLog::error(std::string_view line) { write(Level::error, line); }
void SaverLog::notice(std::string_view line) { write(Level::notice, line); }

}  // namespace tal::screensaver
