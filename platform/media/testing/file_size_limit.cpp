#include "platform/media/testing/file_size_limit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::media::testing {

int runUnderFileSizeLimit(uint64_t limitBytes, const std::function<int()>& work) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(done[0]);
    const rlimit limit{limitBytes, limitBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    ::signal(SIGXFSZ, SIG_IGN);
    ::_exit(work());  // the write end closes as the child ends
  }
  ::close(done[1]);
  // The pipe's end is the sign that the child is gone.
  pollfd p{done[0], POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 120'000);
  } while (ready < 0 && errno == EINTR);
  ::close(done[0]);
  if (ready == 0) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready == 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace platform::media::testing
