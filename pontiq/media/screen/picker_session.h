#pragma once
// One use of the process's window picker: shown on the main thread, its first answer (a window, a
// failure or a cancellation) settled once and handed to the one caller waiting for it. Withdrawn
// with finish(); a session settled before the main thread got to it never shows the picker.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/capture/window_capture.h"

namespace pontiq::media {

class PickerSession final : public platform::capture::PickerObserver,
                            public std::enable_shared_from_this<PickerSession> {
 public:
  struct Outcome {
    enum class Kind { picked, failed, cancelled };
    Kind kind = Kind::cancelled;
    std::optional<platform::capture::ContentFilter> filter;  // with picked
    std::optional<platform::capture::CaptureError> error;    // with failed
    static Outcome picked(platform::capture::ContentFilter f) { return {Kind::picked, f, std::nullopt}; }
    static Outcome failed(platform::capture::CaptureError e) { return {Kind::failed, std::nullopt, std::move(e)}; }
    static Outcome cancelled() { return {}; }
    bool operator==(const Outcome&) const = default;
  };

  // `picker` and `main` outlive the session.
  static std::shared_ptr<PickerSession> make(platform::capture::WindowPicker& picker, tal::base::SerialQueue& main,
                                             std::vector<std::string> excludedBundleIDs,
                                             std::vector<int64_t> excludedWindowIDs);

  // May be called once: `continuation` gets the outcome, at once when it is known already,
  // otherwise from whichever thread settles it.
  void pick(std::function<void(Outcome)> continuation);
  // Settles the outcome (the first call wins) and withdraws the picker.
  void finish(const Outcome& outcome);

  void pickerDidCancel() override { finish(Outcome::cancelled()); }
  void pickerDidPick(const platform::capture::ContentFilter& filter) override { finish(Outcome::picked(filter)); }
  void pickerStartDidFail(const platform::capture::CaptureError& error) override { finish(Outcome::failed(error)); }

  const std::vector<std::string>& excludedBundleIDs() const { return excludedBundleIDs_; }
  const std::vector<int64_t>& excludedWindowIDs() const { return excludedWindowIDs_; }

 private:
  PickerSession(platform::capture::WindowPicker& picker, tal::base::SerialQueue& main,
                std::vector<std::string> excludedBundleIDs, std::vector<int64_t> excludedWindowIDs)
      : excludedBundleIDs_(std::move(excludedBundleIDs)),
        excludedWindowIDs_(std::move(excludedWindowIDs)),
        picker_(picker),
        main_(main) {}
  void present();

  const std::vector<std::string> excludedBundleIDs_;
  const std::vector<int64_t> excludedWindowIDs_;
  platform::capture::WindowPicker& picker_;
  tal::base::SerialQueue& main_;
  std::mutex lock_;
  std::function<void(Outcome)> continuation_;
  std::optional<Outcome> result_;
  bool presented_ = false;
};

}  // namespace pontiq::media
