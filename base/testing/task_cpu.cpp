#include "base/testing/task_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tal::base::testing {

double taskCpuSeconds(const std::string& procDir) {
  // Plain reads: a stream's buffer throws when the read fails, as it does once the task has gone.
  const int fd = ::open((procDir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string all;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) all.clear();
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The name in brackets may itself hold spaces and brackets; the fields after it start at the state.
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 > all.size()) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    if (i == 15) return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

}  // namespace tal::base::testing
