#pragma once
// The capture's standard-input controls: with --stop-on-stdin-close the desktop application drives
// a running take through standard input. "mark" flags the moment in the pointer sampler's hints
// layer, "camera-rect" moves the camera bubble, and the end of input stops the take.
//
// Three lock-guarded holders join the input handler to the capture run. The run changes them
// (mark target: not yet → open → closed; camera layout: no recorder → recorder → none); the
// handler reads them under the same locks and calls the sampler or the recorder after releasing
// the lock, so a mark or a placement never waits for the capture.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "lumetra/command.h"
#include "lumetra/stdin_pump.h"
#include "screen/camera/camera_rect.h"
#include "screen/capture/screen_events.h"
#include "screen/capture/stop_reason.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::screen {
class CameraRecorder;
}

namespace tal::lumetra {

// The byte buffer that turns input into whole line commands; one per installed handler.
struct StdinReaderBox {
  std::mutex lock;
  screen::StdinCommandReader reader;
};

class MarkTarget {
 public:
  // Answers a mark at a host time: the sampler's `mark`.
  using Marker = std::function<std::expected<screen::PointerAXSampler::Mark, screen::PointerAXSampler::MarkRefusal>(
      uint64_t atHostNs)>;
  struct NotYet {};  // the side channels have not started yet
  struct Open {
    Marker sampler;  // empty: the take has no hints layer
  };
  struct Closed {};  // the take is stopping or stopped
  using State = std::variant<NotYet, Open, Closed>;

  // The side channels have started: marks go to `sampler` (null: there is none).
  void open(std::shared_ptr<screen::PointerAXSampler> sampler);
  void open(Marker sampler);
  void close();
  State state() const;

 private:
  mutable std::mutex lock_;
  State state_ = NotYet{};
};

class CameraLayoutTarget {
 public:
  // Hands a placement to the camera recorder: its `layout`.
  using Recorder = std::function<void(const screen::CameraRect& rect, uint64_t atHostNs)>;

  // The camera started: placements go to it (null: none).
  void setRecorder(std::shared_ptr<screen::CameraRecorder> recorder);
  void setRecorder(Recorder recorder);
  // The take is stopping: placements are refused from here on.
  void clear() { setRecorder(Recorder{}); }
  Recorder recorder() const;

 private:
  mutable std::mutex lock_;
  Recorder recorder_;
};

// What the handler acts on. Every member must outlive the handler.
struct StdinControlTargets {
  std::function<void(screen::StopReason)> requestStop;  // the screen source's requestStop
  std::shared_ptr<MarkTarget> marks;
  std::shared_ptr<CameraLayoutTarget> cameraLayout;
  Io& io;  // SCREEN_EVENT lines on standard output, diagnostics on standard error
};

// The handler itself, free of any thread: `handle` gets each chunk of input with the one host time
// read for it, `end` the end of input. Calls come one at a time.
class StdinControls {
 public:
  explicit StdinControls(StdinControlTargets targets)
      : targets_(std::move(targets)), box_(std::make_shared<StdinReaderBox>()) {}

  void handle(std::string_view bytes, uint64_t hostNs);
  // Asks the screen source to stop with `interrupt` (reported as SIGINT); from here on output stops
  // waiting for readers.
  void end();

 private:
  void mark(uint64_t hostNs);
  void cameraRect(const screen::CameraRect& rect, uint64_t hostNs);

  StdinControlTargets targets_;
  std::shared_ptr<StdinReaderBox> box_;
};

// The handler installed on a descriptor (standard input in the tool): a reader thread feeds it
// until the input ends (the handler then removes itself) or the handler is destroyed (the run
// removes it at its end; no call comes after the destructor returns).
class StdinHandler {
 public:
  // Nothing when the reader thread cannot be made. `now` reads the host clock (empty: HostClock).
  static std::unique_ptr<StdinHandler> install(int fd, StdinControlTargets targets,
                                               std::function<uint64_t()> now = {});
  ~StdinHandler();

 private:
  StdinHandler() = default;
  std::shared_ptr<StdinControls> controls_;
  std::unique_ptr<StdinPump> pump_;
};

}  // namespace tal::lumetra
