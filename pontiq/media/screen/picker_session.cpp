#include "pontiq/media/screen/picker_session.h"

#include <utility>

#include "base/main_queue.h"

namespace pontiq::media {

std::shared_ptr<PickerSession> PickerSession::make(platform::capture::WindowPicker& picker,
                                                   tal::base::SerialQueue& main,
                                                   std::vector<std::string> excludedBundleIDs,
                                                   std::vector<int64_t> excludedWindowIDs) {
  return std::shared_ptr<PickerSession>(
      new PickerSession(picker, main, std::move(excludedBundleIDs), std::move(excludedWindowIDs)));
}

void PickerSession::pick(std::function<void(Outcome)> continuation) {
  std::unique_lock lock(lock_);
  if (result_) {
    const Outcome known = *result_;
    lock.unlock();
    continuation(known);
    return;
  }
  continuation_ = std::move(continuation);
  lock.unlock();
  tal::base::onMain(main_, [self = shared_from_this()] { self->present(); });
}

void PickerSession::present() {
  {
    std::lock_guard lock(lock_);
    if (result_ || presented_) return;
    presented_ = true;
  }
  platform::capture::PickerConfiguration configuration;
  configuration.singleWindowOnly = true;
  configuration.excludedBundleIDs = excludedBundleIDs_;
  configuration.excludedWindowIDs = excludedWindowIDs_;
  configuration.allowsChangingSelectedContent = false;
  picker_.setDefaultConfiguration(configuration);
  picker_.addObserver(shared_from_this());
  picker_.setActive(true);
  picker_.present();
}

void PickerSession::finish(const Outcome& outcome) {
  std::function<void(Outcome)> continuation;
  {
    std::lock_guard lock(lock_);
    if (!result_) {
      result_ = outcome;
      continuation = std::exchange(continuation_, nullptr);
    }
  }
  // Every answer withdraws the picker, also one after the outcome was settled.
  tal::base::onMain(main_, [self = shared_from_this()] {
    self->picker_.removeObserver(self.get());
    self->picker_.setActive(false);
  });
  if (continuation) continuation(outcome);
}

}  // namespace pontiq::media
