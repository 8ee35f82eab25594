#pragma once
// Serial queues: a component owns one and touches its state only there. ThreadQueue runs on a
// thread of its own; VirtualScheduler runs many queues on the calling thread in virtual time,
// for deterministic tests.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tal::base {

// Cancels a task scheduled with asyncAfter. Copies share the same task; cancel() is idempotent
// and may be called from any thread. A default-constructed handle refers to nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() const {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  bool cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }
  bool valid() const { return flag_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A task due at a monotonic time; ordered by time, then by submission.
struct TimedTask {
  int64_t due;
  uint64_t seq;
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool operator>(const TimedTask& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Runs fn later on this queue, after everything already submitted.
  virtual void async(std::function<void()> fn) = 0;
  // Runs fn on this queue and returns when it has run. Called on the queue itself, fn runs inline.
  virtual void sync(std::function<void()> fn) = 0;
  // Runs fn on this queue once delayNanos have passed, unless the handle is cancelled first.
  virtual TaskHandle asyncAfter(int64_t delayNanos, std::function<void()> fn) = 0;
  // True when the calling code runs on this queue.
  bool isCurrent() const;
  const std::string& label() const { return label_; }

 protected:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {}
  // sync() of a queue whose tasks run on another thread: inline on the queue itself, otherwise
  // submitted with async() and waited for.
  void syncThroughAsync(std::function<void()> fn);
  // Marks the calling thread as running this queue for the lifetime of the guard.
  class CurrentGuard {
   public:
    explicit CurrentGuard(const SerialQueue* q);
    ~CurrentGuard();
    CurrentGuard(const CurrentGuard&) = delete;
    CurrentGuard& operator=(const CurrentGuard&) = delete;

   private:
    const SerialQueue* previous_;
  };

 private:
  std::string label_;
};

// A serial queue with its own thread. Timed tasks use the clock's monotonic time.
// Destruction runs the tasks already submitted for immediate execution, drops pending timers,
// and joins the thread.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label, const Clock& clock = SystemClock::instance());
  ~ThreadQueue() override;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void async(std::function<void()> fn) override;
  void sync(std::function<void()> fn) override;
  TaskHandle asyncAfter(int64_t delayNanos, std::function<void()> fn) override;

 private:
  using Timed = TimedTask;
  void run();

  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::queue<std::function<void()>> ready_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timers_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

class VirtualQueue;

// Many serial queues on one virtual timeline, run on the calling thread. Tasks run in time
// order; at equal times, in submission order. Submitting is thread-safe; running is not
// reentrant (run* must not be called from inside a task).
class VirtualScheduler {
 public:
  explicit VirtualScheduler(int64_t start = ManualClock::kDefaultStart,
                            int64_t wallStart = ManualClock::kDefaultWallStart);
  ~VirtualScheduler();

  std::unique_ptr<VirtualQueue> makeQueue(std::string label);
  ManualClock& clock() { return clock_; }
  int64_t now() const { return clock_.monotonicNanos(); }

  // Runs every task due at or before the current time, including those they submit for now.
  // Returns how many ran.
  size_t runReady();
  // Runs tasks in time order up to and including `until`, then sets the clock to `until`.
  size_t runUntil(int64_t until);
  size_t runFor(int64_t nanos) { return runUntil(now() + nanos); }
  // Runs until no task is left, timers included, moving the clock to each task's time.
  // Stops after maxTasks to guard against a queue that re-arms itself forever.
  size_t runUntilIdle(size_t maxTasks = 1'000'000);
  // Time of the earliest pending task, or -1 when none is pending.
  int64_t nextDue() const;
  size_t pending() const;

 private:
  friend class VirtualQueue;
  struct Task {
    int64_t due;
    uint64_t seq;
    const VirtualQueue* queue;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  void submit(const VirtualQueue* q, int64_t due, std::function<void()> fn,
              std::shared_ptr<std::atomic<bool>> cancelled);
  void forget(const VirtualQueue* q);
  bool runOne(int64_t limit);

  ManualClock clock_;
  mutable std::mutex mu_;
  std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks_;
  uint64_t seq_ = 0;
};

class VirtualQueue final : public SerialQueue {
 public:
  ~VirtualQueue() override;
  void async(std::function<void()> fn) override;
  // Runs fn inline on the calling thread, as if the queue were free at this instant.
  void sync(std::function<void()> fn) override;
  TaskHandle asyncAfter(int64_t delayNanos, std::function<void()> fn) override;
  VirtualScheduler& scheduler() { return scheduler_; }

 private:
  friend class VirtualScheduler;
  VirtualQueue(VirtualScheduler& s, std::string label) : SerialQueue(std::move(label)), scheduler_(s) {}
  void runTask(const std::function<void()>& fn) const;
  VirtualScheduler& scheduler_;
};

}  // namespace tal::base
