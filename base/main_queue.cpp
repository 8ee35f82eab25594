#include "base/main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tal::base {

MainQueue::MainQueue(std::string label, const Clock& clock)
    : SerialQueue(std::move(label)), clock_(clock), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainQueue::~MainQueue() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

MainQueue& MainQueue::main() {
  // Never destroyed: work may still be submitted from other threads while the process exits.
  static MainQueue* const queue = new MainQueue("main");
  return *queue;
}

void MainQueue::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void MainQueue::async(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ready_.push(std::move(fn));
  }
  wake();
}

void MainQueue::sync(std::function<void()> fn) {
  syncThroughAsync(std::move(fn));
}

TaskHandle MainQueue::asyncAfter(int64_t delayNanos, std::function<void()> fn) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    timers_.push(Timed{clock_.monotonicNanos() + (delayNanos > 0 ? delayNanos : 0), seq_++, std::move(fn), flag});
  }
  wake();
  return TaskHandle(flag);
}

size_t MainQueue::runReady() {
  CurrentGuard guard(this);
  uint64_t drained = 0;
  (void)!::read(wakeFd_, &drained, sizeof drained);
  size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      const int64_t now = clock_.monotonicNanos();
      if (!timers_.empty() && timers_.top().due <= now) {
        Timed t = timers_.top();
        timers_.pop();
        if (t.cancelled->load(std::memory_order_acquire)) continue;
        fn = std::move(t.fn);
      } else if (!ready_.empty()) {
        fn = std::move(ready_.front());
        ready_.pop();
      } else {
        return ran;
      }
    }
    fn();
    ++ran;
  }
}

int MainQueue::timerWaitMillis() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return -1;
  const int64_t left = timers_.top().due - clock_.monotonicNanos();
  if (left <= 0) return 0;
  return static_cast<int>((left + kNanosPerMilli - 1) / kNanosPerMilli);
}

void MainQueue::waitAndRun(int timeoutMillis, std::span<pollfd> extra) {
  std::vector<pollfd> fds;
  fds.reserve(extra.size() + 1);
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& p : extra) fds.push_back({p.fd, p.events, 0});
  int wait = timerWaitMillis();
  if (wait < 0 || (timeoutMillis >= 0 && timeoutMillis < wait)) wait = timeoutMillis;
  {
    // Work queued before an outer run drained the wake-up (a loop running inside a task) is due
    // now: no wake-up is left to end the wait for it.
    std::lock_guard lock(mu_);
    if (!ready_.empty()) wait = 0;
  }
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), wait);
  } while (rc < 0 && errno == EINTR);
  for (size_t i = 0; i < extra.size(); ++i) extra[i].revents = rc > 0 ? fds[i + 1].revents : 0;
  runReady();
}

void onMain(SerialQueue& main, std::function<void()> work) {
  auto flag = std::make_shared<OnceFlag>();
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  const auto wrapper = [flag, shared] {
    if (flag->claim()) (*shared)();
  };
  main.async(wrapper);
  main.async(wrapper);
}

}  // namespace tal::base
