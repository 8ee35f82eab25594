#include "base/executor.h"

#include <future>

namespace tal::base {
namespace {
thread_local const SerialQueue* tCurrent = nullptr;
// Set on a ThreadQueue's own thread when one of its tasks destroyed it: the loop then ends without
// touching the queue again.
thread_local bool tQueueDestroyed = false;
}  // namespace

bool SerialQueue::isCurrent() const {
  return tCurrent == this;
}

SerialQueue::CurrentGuard::CurrentGuard(const SerialQueue* q) : previous_(tCurrent) {
  tCurrent = q;
}
SerialQueue::CurrentGuard::~CurrentGuard() {
  tCurrent = previous_;
}

// ---- ThreadQueue ----

ThreadQueue::ThreadQueue(std::string label, const Clock& clock)
    : SerialQueue(std::move(label)), clock_(clock), thread_([this] { run(); }) {}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own task: nothing left to wait for.
      tQueueDestroyed = true;
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void ThreadQueue::async(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ready_.push(std::move(fn));
  }
  cv_.notify_one();
}

void SerialQueue::syncThroughAsync(std::function<void()> fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

void ThreadQueue::sync(std::function<void()> fn) {
  syncThroughAsync(std::move(fn));
}

TaskHandle ThreadQueue::asyncAfter(int64_t delayNanos, std::function<void()> fn) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    timers_.push(Timed{clock_.monotonicNanos() + (delayNanos > 0 ? delayNanos : 0), seq_++, std::move(fn), flag});
  }
  cv_.notify_one();
  return TaskHandle(flag);
}

void ThreadQueue::run() {
  CurrentGuard guard(this);
  std::unique_lock lock(mu_);
  for (;;) {
    const int64_t now = clock_.monotonicNanos();
    // A task's captures go with the lock released: they may hold the last reference to whatever
    // owns this queue, whose destruction takes the lock.
    if (!timers_.empty() && timers_.top().due <= now && !stopping_) {
      Timed t = timers_.top();
      timers_.pop();
      lock.unlock();
      if (!t.cancelled->load(std::memory_order_acquire)) t.fn();
      t = Timed{};
      if (tQueueDestroyed) return;
      lock.lock();
      continue;
    }
    if (!ready_.empty()) {
      auto fn = std::move(ready_.front());
      ready_.pop();
      lock.unlock();
      fn();
      fn = nullptr;
      if (tQueueDestroyed) return;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (timers_.empty()) {
      cv_.wait(lock);
    } else {
      // Re-check at most every 50 ms so a clock that is not steady time still fires timers.
      const int64_t wait = std::min<int64_t>(timers_.top().due - now, 50 * kNanosPerMilli);
      cv_.wait_for(lock, std::chrono::nanoseconds(wait));
    }
  }
}

// ---- VirtualScheduler ----

VirtualScheduler::VirtualScheduler(int64_t start, int64_t wallStart) : clock_(start, wallStart) {}
VirtualScheduler::~VirtualScheduler() = default;

std::unique_ptr<VirtualQueue> VirtualScheduler::makeQueue(std::string label) {
  return std::unique_ptr<VirtualQueue>(new VirtualQueue(*this, std::move(label)));
}

void VirtualScheduler::submit(const VirtualQueue* q, int64_t due, std::function<void()> fn,
                              std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lock(mu_);
  tasks_.push(Task{due, seq_++, q, std::move(fn), std::move(cancelled)});
}

void VirtualScheduler::forget(const VirtualQueue* q) {
  std::lock_guard lock(mu_);
  std::vector<Task> keep;
  while (!tasks_.empty()) {
    if (tasks_.top().queue != q) keep.push_back(tasks_.top());
    tasks_.pop();
  }
  for (auto& t : keep) tasks_.push(std::move(t));
}

bool VirtualScheduler::runOne(int64_t limit) {
  Task t;
  {
    std::lock_guard lock(mu_);
    if (tasks_.empty() || tasks_.top().due > limit) return false;
    t = tasks_.top();
    tasks_.pop();
  }
  if (t.due > clock_.monotonicNanos()) clock_.setMonotonic(t.due);
  if (t.cancelled && t.cancelled->load(std::memory_order_acquire)) return true;
  t.queue->runTask(t.fn);
  return true;
}

size_t VirtualScheduler::runReady() {
  return runUntil(now());
}

size_t VirtualScheduler::runUntil(int64_t until) {
  size_t n = 0;
  while (runOne(until)) ++n;
  if (until > clock_.monotonicNanos()) clock_.setMonotonic(until);
  return n;
}

size_t VirtualScheduler::runUntilIdle(size_t maxTasks) {
  size_t n = 0;
  while (n < maxTasks && runOne(INT64_MAX)) ++n;
  return n;
}

int64_t VirtualScheduler::nextDue() const {
  std::lock_guard lock(mu_);
  return tasks_.empty() ? -1 : tasks_.top().due;
}

size_t VirtualScheduler::pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

// ---- VirtualQueue ----

VirtualQueue::~VirtualQueue() {
  scheduler_.forget(this);
}

void VirtualQueue::async(std::function<void()> fn) {
  scheduler_.submit(this, scheduler_.now(), std::move(fn), nullptr);
}

void VirtualQueue::sync(std::function<void()> fn) {
  runTask(fn);
}

TaskHandle VirtualQueue::asyncAfter(int64_t delayNanos, std::function<void()> fn) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  scheduler_.submit(this, scheduler_.now() + (delayNanos > 0 ? delayNanos : 0), std::move(fn), flag);
  return TaskHandle(flag);
}

void VirtualQueue::runTask(const std::function<void()>& fn) const {
  CurrentGuard guard(this);
  fn();
}

}  // namespace tal::base
