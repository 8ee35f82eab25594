#include "base/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tal::base {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is this one: the lower ones are open by now.
    const int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) ::close(got);
  }
}

}  // namespace tal::base
