#pragma once
// The capture the sidecar's start_tap and stop_tap drive: at most one session at a time. A live
// session records the output mix minus the sidecar and the excluded processes through a process
// tap on a private aggregate device; in conformance mode a sine session writes a fixed 440 Hz
// tone with a fixed clock instead. The engine also keeps the counters the heartbeat and the tap
// health report read.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/audio_hal.h"
#include "sidecar/core/atomic.h"
#include "sidecar/core/audio_access.h"
#include "sidecar/core/frame_writer.h"
#include "sidecar/core/pcm_writer_loop.h"

namespace sidecar::core {

inline constexpr const char* kSidecarTapName = "com.talvane.desktop.sidecar-tap";
inline constexpr const char* kSidecarAggregateName = "talvane-sidecar-aggregate";

// The synthetic source of conformance mode: 100 ms blocks of a 440 Hz sine at half scale,
// computed on the absolute sample index so that blocks join without phase drift.
class ConformanceSineStream {
 public:
  static constexpr uint64_t inputRate = 48'000;
  static constexpr int blockInputFrames = 4'800;
  static constexpr double frequencyHz = 440.0;
  static constexpr float amplitude = 0.5f;
  static constexpr int decimationRatio = 1;
  static constexpr int blockOutputSamples = 4'800;
  // 2 pi x 440 / 48000.
  static constexpr double w = 0.05759586531581288;

  struct Block {
    uint64_t timestampNs;
    std::vector<int16_t> samples;
  };
  Block nextBlock();

 private:
  std::optional<FirDecimator> decimator_;  // absent: the ratio is 1
  uint64_t inputFramesGenerated_ = 0;
  std::vector<float> block_ = std::vector<float>(blockInputFrames);
  std::vector<float> resampled_;
};

class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // Ends the capture: no audio arrives after it and the writer has written what it held.
  virtual void end() = 0;
  // Lets go of what the capture holds on the sound server, which may wait on it.
  virtual void release() {}
  void stop() {
    end();
    release();
  }
};

class CaptureEngine {
 public:
  struct Options {
    // The sidecar's own process, always left out of the tap.
    int32_t selfPid;
    // The writer thread's clock and idle sleep.
    WriterLoopClock writerClock = WriterLoopClock::system();
    static Options defaults();
  };

  CaptureEngine(platform::audio::AudioHal& hal, FrameWriter& writer, bool conformance, LogFn log);
  CaptureEngine(platform::audio::AudioHal& hal, FrameWriter& writer, bool conformance, LogFn log, Options options);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  std::expected<void, SidecarError> start(const std::vector<int32_t>& excludePids);
  // Returns once the session's writer has written what the ring held and ended. `ended`, when
  // given, runs at that point (also with no session), before the session lets go of what it holds
  // on the sound server: a server that stopped answering holds up only that last part.
  void stop(const std::function<void()>& ended = {});
  // 48 kHz output samples lost since the previous call.
  uint64_t takeDroppedOutputSamples() { return pendingDroppedOut_.exchange(0); }
  // I/O procedure calls since the current capture started.
  uint64_t ioCallbackCount() const { return ioCallbacks_.load(); }
  bool isRunning() const;
  // The live session's aggregate device; nothing for no session or a sine session.
  std::optional<uint32_t> aggregateDeviceID() const;

  // The positive 32-bit pids of the command's "exclude_pids" list, in order. Numbers outside the
  // 32-bit range and non-finite ones are skipped rather than wrapped onto another process;
  // fractions are cut toward zero.
  static std::vector<int32_t> decodeExcludePids(const nlohmann::json& command);

 private:
  friend class LiveSession;
  friend class SineSession;

  platform::audio::AudioHal& hal_;
  FrameWriter& writer_;
  bool conformance_;
  LogFn log_;
  Options options_;
  mutable std::mutex stateLock_;
  std::shared_ptr<CaptureSession> session_;
  Atomic<uint64_t> pendingDroppedOut_{0};
  Atomic<uint64_t> ioCallbacks_{0};
};

}  // namespace sidecar::core
