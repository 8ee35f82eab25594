#include "lumetra/app_host.h"

namespace tal::lumetra {

std::shared_ptr<AppHost> AppHost::start(base::MainQueue& main) {
  std::shared_ptr<AppHost> host(new AppHost(main));
  main.async([host] { host->run(); });
  return host;
}

void AppHost::run() {
  {
    std::lock_guard lock(mu_);
    if (!stopRequested_) {
      loopRunning_ = true;
      loopRan_ = true;
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!loopRunning_ || endLoop_) break;
    }
    main_.waitAndRun(-1);
  }
  std::lock_guard lock(mu_);
  loopRunning_ = false;
  taskFinished_ = true;
  cv_.notify_all();
}

void AppHost::stopBlock() {
  std::lock_guard lock(mu_);
  if (stopClaimed_) return;
  stopClaimed_ = true;
  // The loop notices at its next pass; this block's own run was the wake-up.
  if (loopRunning_) endLoop_ = true;
}

void AppHost::stop() {
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
  }
  // Twice, as a timer and as plain work: whichever the main thread reaches first takes the stop.
  auto self = shared_from_this();
  main_.asyncAfter(0, [self] { self->stopBlock(); });
  main_.async([self] { self->stopBlock(); });
  if (main_.isCurrent()) {
    {
      std::lock_guard lock(mu_);
      // Called from work the loop itself runs: the loop ends when that work returns; waiting here
      // would wait on ourselves.
      if (loopRunning_) {
        stopClaimed_ = true;
        endLoop_ = true;
        return;
      }
    }
    // The loop's task has not run yet: serve the queue until it has.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (taskFinished_) return;
      }
      main_.waitAndRun(50);
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return taskFinished_; });
}

bool AppHost::loopRan() const {
  std::lock_guard lock(mu_);
  return loopRan_;
}

}  // namespace tal::lumetra
