#pragma once
// The application event loop a take (or a pick) keeps running on the main thread while it records:
// here, the main queue served by a loop of its own until the host is stopped. There is no Dock icon
// or menu bar to hide on this platform.
//
// A stop before the loop ran keeps it from ever starting; a stop while it runs ends it within one
// pass; a second stop finds the loop finished and returns at once.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/main_queue.h"

namespace tal::lumetra {

class AppHost : public std::enable_shared_from_this<AppHost> {
 public:
  // Queues the loop on `main` and returns at once; the loop starts when the main thread next
  // serves its queue.
  static std::shared_ptr<AppHost> start(base::MainQueue& main);

  // Stops the loop if it runs, keeps it from starting if it has not, and returns once the loop's
  // task has finished. On the main thread the queue is served while it waits; called from work the
  // running loop runs, it ends the loop and returns at once (the loop ends when that work returns).
  void stop();

  // Whether the loop ever ran (for callers that report it, and tests).
  bool loopRan() const;

 private:
  explicit AppHost(base::MainQueue& main) : main_(main) {}
  void run();
  void stopBlock();

  base::MainQueue& main_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
  bool stopClaimed_ = false;
  bool loopRunning_ = false;
  bool loopRan_ = false;
  bool endLoop_ = false;
  bool taskFinished_ = false;
};

}  // namespace tal::lumetra
