#pragma once
// Picking one window with the desktop's window picker: the picker is configured, observed, shown
// and withdrawn on the main thread (through the main queue), and the caller waits for its first
// answer. Nothing here throws: every failure is an outcome.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/capture/window_capture.h"

namespace tal::screen {

class WindowPicker {
 public:
  // The chosen window.
  struct Picked {
    uint32_t windowID = 0;
    int32_t pid = 0;                      // 0 when the window has no owning application
    std::string app;                      // empty when it has none
    std::optional<std::string> bundleID;  // absent when it has none
    std::string title;                    // empty when the window has none
    bool operator==(const Picked&) const = default;
  };

  struct Outcome {
    enum class Kind { picked, failed, cancelled, unsupported };
    Kind kind = Kind::cancelled;
    std::optional<Picked> window;  // with picked
    std::string text;              // with failed
    static Outcome picked(Picked p) { return {Kind::picked, std::move(p), {}}; }
    static Outcome failed(std::string t) { return {Kind::failed, std::nullopt, std::move(t)}; }
    static Outcome cancelled() { return {Kind::cancelled, std::nullopt, {}}; }
    static Outcome unsupported() { return {Kind::unsupported, std::nullopt, {}}; }
    bool operator==(const Outcome&) const = default;
  };

  // `picker` is the desktop's picker and `main` the queue the main thread drains; both outlive this.
  // `supported`: whether this desktop can show a picker at all (on X11, whether a display answers).
  WindowPicker(platform::capture::WindowPicker& picker, base::SerialQueue& main, bool supported);

  bool isSupported() const { return supported_; }
  // Blocks until the user chose or cancelled, or the picker failed; no time limit. Call it off the
  // main thread, which must keep draining the main queue meanwhile.
  Outcome pick(const std::vector<std::string>& excludedBundleIDs);

 private:
  platform::capture::WindowPicker& picker_;
  base::SerialQueue& main_;
  const bool supported_;
};

std::ostream& operator<<(std::ostream& os, const WindowPicker::Outcome& o);

// One pick in progress, the picker's observer: the first outcome wins and is handed to the waiting
// run() exactly once; later answers are dropped.
class PickSession final : public platform::capture::PickerObserver,
                          public std::enable_shared_from_this<PickSession> {
 public:
  using Outcome = WindowPicker::Outcome;

  static std::shared_ptr<PickSession> make(platform::capture::WindowPicker& picker, base::SerialQueue& main);

  // Configures, observes and shows the picker on the main thread, waits for the outcome, then stops
  // observing the picker and makes it inactive before returning.
  Outcome run(const std::vector<std::string>& excludedBundleIDs);
  void finish(const Outcome& outcome);

  void pickerDidCancel() override;
  void pickerDidPick(const platform::capture::ContentFilter& filter) override;
  void pickerStartDidFail(const platform::capture::CaptureError& error) override;

 private:
  PickSession(platform::capture::WindowPicker& picker, base::SerialQueue& main) : picker_(picker), main_(main) {}
  // Runs `step` on the main thread and waits until it has run.
  void onMainAndWait(std::function<void()> step);

  platform::capture::WindowPicker& picker_;
  base::SerialQueue& main_;
  std::mutex lock_;
  std::optional<std::promise<Outcome>> continuation_;
  bool finished_ = false;
  std::optional<Outcome> early_;  // an outcome that came before run() was waiting
};

}  // namespace tal::screen
