#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace tal::base {

namespace {
// The signals the process does not ignore.
sigset_t heeded(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (!ignoredSignal(s)) sigaddset(&set, s);
  }
  return set;
}
}  // namespace

bool ignoredSignal(int signal) {
  struct sigaction action {};
  return ::sigaction(signal, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

void blockSignals(std::initializer_list<int> signals) {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int s : signals) {
    if (!ignoredSignal(s)) continue;
    sigaddset(&ignored, s);
    // Set again, the ignoring discards an instance the kernel kept pending for an inherited block.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &ignored, nullptr);
  const sigset_t set = heeded(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // Unblocked in this thread only: the signal ends the process here.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // a signal whose default action is not to end the process
}

SignalWatcher::SignalWatcher(std::initializer_list<int> signals) {
  const sigset_t set = heeded(signals);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SignalWatcher::~SignalWatcher() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::optional<int> SignalWatcher::wait(int timeoutMillis) {
  if (fd_ < 0) return std::nullopt;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, timeoutMillis);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    if (fds[1].revents & POLLIN) return std::nullopt;
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return std::nullopt;
  }
}

void SignalWatcher::start(std::function<void(int)> handler) {
  if (thread_.joinable() || fd_ < 0) return;
  thread_ = std::thread([this, handler = std::move(handler)] {
    for (;;) {
      const auto sig = wait(-1);
      if (!sig) return;
      handler(*sig);
    }
  });
}

void SignalWatcher::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace tal::base
