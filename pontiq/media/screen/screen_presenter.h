#pragma once
// One presenting run at a time: the user picks a window, it is captured at no more than 1920x1080
// and 30 frames a second, the present session paces and encodes it, and the run's state goes to
// the caller: picking, then presenting, then one terminal state, each end logged with its reason.
// Units leave through the run's gate, which stop() closes at once on the calling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/capture/window_capture.h"
#include "platform/video/compression_session.h"
#include "platform/windows/window_list.h"
#include "pontiq/media/screen/log_token.h"
#include "pontiq/media/screen/picker_session.h"
#include "pontiq/media/screen/present_session.h"
#include "pontiq/media/screen/present_size.h"

namespace pontiq::media {

// What a presenter works with; every member but the clock and the queue is required.
struct PresenterServices {
  std::shared_ptr<platform::capture::WindowCapture> capture;
  std::shared_ptr<const platform::windows::WindowList> windows;
  std::shared_ptr<platform::video::CompressionBackend> compression;
  // The queue the main thread drains (the picker is shown there).
  tal::base::SerialQueue* main = nullptr;
  // The presenter's queue; absent: a queue with a thread of its own.
  std::shared_ptr<tal::base::SerialQueue> queue;
  // Monotonic nanoseconds for the session's pacing; absent: the system's monotonic clock.
  std::function<uint64_t()> clock;
};

class ScreenPresenter : public std::enable_shared_from_this<ScreenPresenter> {
 public:
  using StateHandler = std::function<void(PresentState)>;
  // The bytes of one Annex B unit and its keyframe flag.
  using UnitHandler = std::function<void(std::span<const uint8_t>, bool)>;

  static constexpr int64_t tickIntervalNanos = 100'000'000;
  static constexpr const char* queueLabel = "lab.talvane.pontiq.present";

  static std::shared_ptr<ScreenPresenter> make(std::vector<std::string> excludedBundleIDs,
                                               std::vector<int32_t> excludedPids,
                                               std::function<void(const std::string&)> log, PresenterServices services);
  ~ScreenPresenter();

  // Returns at once. `onState` runs on the presenter's queue; `onUnit` on the compressor's output
  // thread with the gate's lock held.
  void start(StateHandler onState, UnitHandler onUnit);
  // Returns at once; once it has, `onUnit` is no longer called for the current run.
  void stop();
  // The next encode is a keyframe.
  void requestKeyframe();

  static platform::capture::StreamConfiguration streamConfiguration(PresentSize size);
  // The numbers of every window owned by one of the processes, in the window list's order.
  static std::vector<int64_t> windowIDs(const platform::windows::WindowList* windows, const std::vector<int32_t>& pids);

  tal::base::SerialQueue& queue() { return *queue_; }

 private:
  struct Run;
  class StreamOutput;
  ScreenPresenter(std::vector<std::string> excludedBundleIDs, std::vector<int32_t> excludedPids,
                  std::function<void(const std::string&)> log, PresenterServices services);

  void report(Run& run, PresentState state);
  void picked(const PickerSession::Outcome& outcome, const std::shared_ptr<Run>& run);
  void startStream(const platform::capture::ContentFilter& filter, const std::shared_ptr<Run>& run);
  std::shared_ptr<PresentSession> makeSession(const std::shared_ptr<Run>& run);
  void streamStarted(const std::shared_ptr<Run>& run, PresentSize size);
  void scheduleTick(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run, PresentState state, const std::string& reason);
  void checkQueue() const;

  const std::vector<std::string> excludedBundleIDs_;
  const std::vector<int32_t> excludedPids_;
  const std::function<void(const std::string&)> log_;
  PresenterServices services_;
  std::shared_ptr<tal::base::SerialQueue> queue_;
  std::shared_ptr<Run> run_;  // queue only
  std::mutex gateLock_;
  std::shared_ptr<UnitGate> liveGate_;
};

}  // namespace pontiq::media
