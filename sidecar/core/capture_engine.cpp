#include "sidecar/core/capture_engine.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <thread>

#include "base/executor.h"
#include "base/uuid.h"
#include "sidecar/core/host_clock.h"

namespace sidecar::core {

namespace pa = platform::audio;

namespace {

std::unexpected<SidecarError> fail(std::string message) {
  return std::unexpected(SidecarError{std::move(message)});
}

// Linux thread names hold 15 bytes: the last part of "talvane-sidecar.<name>".
void nameThisThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

// ---- Conformance sine ----

ConformanceSineStream::Block ConformanceSineStream::nextBlock() {
  Block out;
  out.timestampNs = HostClock::nanos(inputFramesGenerated_, inputRate);
  for (int i = 0; i < blockInputFrames; ++i) {
    const double phase = static_cast<double>(inputFramesGenerated_ + static_cast<uint64_t>(i)) * w;
    block_[static_cast<size_t>(i)] = static_cast<float>(std::sin(phase)) * amplitude;
  }
  inputFramesGenerated_ += blockInputFrames;
  resampled_.clear();
  if (decimator_) {
    decimator_->process(block_.data(), blockInputFrames, resampled_);
  } else {
    resampled_.assign(block_.begin(), block_.end());
  }
  out.samples.reserve(resampled_.size());
  for (const float x : resampled_) out.samples.push_back(floatToS16(x));
  return out;
}

class SineSession final : public CaptureSession {
 public:
  explicit SineSession(CaptureEngine& engine) : writer_(engine.writer_) {}
  ~SineSession() override { end(); }

  void start() {
    thread_ = std::thread([this] {
      nameThisThread("conformance-sin");
      ConformanceSineStream stream;
      while (!stopFlag_.load()) {
        const auto block = stream.nextBlock();
        writer_.writePCM(block.timestampNs, block.samples);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      done_.release();
    });
  }

  void end() override {
    if (!thread_.joinable()) return;
    stopFlag_.store(true);
    done_.acquire();
    thread_.join();
  }

 private:
  FrameWriter& writer_;
  Atomic<bool> stopFlag_{false};
  std::binary_semaphore done_{0};
  std::thread thread_;
};

// ---- Live session ----

class LiveSession final : public CaptureSession {
 public:
  explicit LiveSession(CaptureEngine& engine)
      : engine_(engine), hal_(engine.hal_), ch_(std::make_shared<CaptureChannel>()) {}
  ~LiveSession() override { stop(); }

  std::expected<void, SidecarError> start(const std::vector<int32_t>& excludePids) {
    auto result = startSteps(excludePids);
    // A failed start leaves no tap, aggregate device, listener, procedure or thread behind.
    if (!result) stop();
    return result;
  }

  void end() override {
    if (procID_) {
      hal_.deviceStop(aggregateID_, *procID_);
      hal_.destroyIOProcID(aggregateID_, *procID_);
      procID_.reset();
    }
    // No I/O call happens from here on; the writer drains the ring before it ends.
    ch_->stopWriter.store(true);
    if (writerStarted_) {
      ch_->writerDone.acquire();
      writerThread_.join();
      writerStarted_ = false;
    }
  }

  void release() override { cleanupCoreAudio(); }

  pa::ObjectID aggregateID() const { return aggregateID_; }

 private:
  std::expected<void, SidecarError> startSteps(const std::vector<int32_t>& excludePids) {
    const auto& log = engine_.log_;
    // 1. The processes left out: always the sidecar itself.
    std::vector<pa::ObjectID> excluded;
    const int32_t self = engine_.options_.selfPid;
    if (const auto own = processObjectFor(hal_, self)) excluded.push_back(*own);
    for (const int32_t pid : excludePids) {
      if (pid == self) continue;
      const auto object = processObjectFor(hal_, pid);
      if (!object) {
        log(
            fmt::format("start_tap: exclude_pids contained pid {} that could not be resolved to a HAL process object "
                        "(already exited?) \u2014 skipping",
                        pid));
        continue;
      }
      excluded.push_back(*object);
    }

    // 2. A mono mixdown of everyone else; they stay audible while captured.
    pa::TapDescription description;
    description.mixdown = pa::TapDescription::Mixdown::mono;
    description.processes = std::move(excluded);
    description.name = kSidecarTapName;
    description.isPrivate = true;
    description.muteBehavior = pa::TapDescription::MuteBehavior::unmuted;
    description.uuid = tal::base::randomUUID();

    // 3.
    pa::ObjectID tap = 0;
    if (auto ok = check(hal_.createProcessTap(description, tap), "AudioHardwareCreateProcessTap"); !ok) {
      return std::unexpected(ok.error());
    }
    tapID_ = tap;

    // 4.
    const auto format = readTapFormat(hal_, tapID_);
    if (!format) return std::unexpected(format.error());
    ch_->channels = static_cast<int>(format->channelsPerFrame);
    tapStatedRate_ = format->sampleRate;
    if (format->formatID != pa::kFormatLinearPCM || (format->formatFlags & pa::kFormatFlagIsFloat) == 0 ||
        format->channelsPerFrame < 1 || !(format->sampleRate > 0)) {
      ch_->channels = std::max(ch_->channels, 1);
      return fail(
          fmt::format("unexpected tap format (id={:08x} flags={:08x} ch={} rate={:.0f}) \u2014 expected "
                      "float32 lpcm",
                      format->formatID, format->formatFlags, format->channelsPerFrame, format->sampleRate));
    }
    // 5.
    log(fmt::format("tap created: id={} native {:.0f} Hz {} ch float32", tapID_, tapStatedRate_, ch_->channels));

    // 6. The aggregate follows the default output device's clock.
    const auto output = defaultDeviceID(hal_, pa::selector::kDefaultOutputDevice);
    const auto outputUID = output ? deviceUID(hal_, *output) : std::nullopt;
    if (!outputUID) return fail("cannot resolve default output device UID");

    // 7.
    const auto aggregate = createTapAggregate(hal_, description.uuid, *outputUID, kSidecarAggregateName,
                                              std::string(sidecarAggregateUIDPrefix) + tal::base::randomUUID());
    if (!aggregate) return std::unexpected(aggregate.error());
    aggregateID_ = *aggregate;

    // 8.
    log(fmt::format("aggregate created: id={} main subdevice \"{}\"", aggregateID_,
                    deviceName(hal_, *output).value_or(*outputUID)));

    // 9.
    installSourceRateListener();

    // 10. Publish the start rate, unless a notice already stored one.
    const auto nominal = readNominalSampleRate(hal_, aggregateID_);
    const SourceRateChoice choice = chooseSourceRate(nominal, tapStatedRate_);
    const double rounded = std::clamp(std::round(choice.rate), 0.0, 4'294'967'295.0);
    const auto rate = static_cast<uint64_t>(rounded);
    const auto swap = ch_->sourceRate.compareExchange(0, rate);
    if (swap.exchanged && choice.fromAggregate) {
      log(fmt::format("source rate {} Hz from the aggregate, tap states {:.0f} Hz", rate, tapStatedRate_));
    } else if (swap.exchanged) {
      log(fmt::format(
          "WARNING: aggregate nominal rate unreadable \u2014 source rate {} Hz from the tap's stated format", rate));
    } else {
      log(fmt::format("source rate {} Hz from the aggregate (changed during start), tap states {:.0f} Hz",
                      static_cast<uint32_t>(swap.original), tapStatedRate_));
    }

    // 11.
    writerThread_ = std::thread([ch = ch_, &engine = engine_] {
      nameThisThread("pcm-writer");
      PcmWriterLoop loop(*ch, engine.pendingDroppedOut_, engine.writer_, engine.log_, engine.options_.writerClock);
      loop.run();
    });
    writerStarted_ = true;

    // 12. Real-time: no lock, allocation, logging or waiting in here.
    pa::IOProcID proc = 0;
    const int channels = ch_->channels;
    const pa::OSStatus created = hal_.createIOProcID(
        aggregateID_,
        [callbacks = &engine_.ioCallbacks_, ch = ch_.get(), channels](
            const pa::AudioTimeStamp&, std::span<const pa::AudioBuffer> input, const pa::AudioTimeStamp& inputTime,
            std::span<pa::AudioBuffer>, const pa::AudioTimeStamp&) {
          callbacks->wrappingAdd(1);
          if (ch->firstHostTime.load() == 0) ch->firstHostTime.compareExchange(0, inputTime.hostTime);
          if (input.empty()) return;
          const pa::AudioBuffer& buffer = input[0];
          int64_t stored = 0;
          if (buffer.data != nullptr && buffer.dataByteSize >= 4) {
            stored = ch->ring.write(static_cast<const float*>(buffer.data), buffer.dataByteSize / 4, channels);
          }
          if (inputTime.hostTime != 0 && stored > 0) {
            ch->latestBuffer.store(packLatestBuffer(inputTime.hostTime, static_cast<uint64_t>(stored / channels)));
          }
        },
        proc);
    if (created != 0 || proc == 0) {
      return fail(fmt::format("AudioDeviceCreateIOProcIDWithBlock failed: {}", fourCC(created)));
    }
    procID_ = proc;

    // 13.
    if (auto ok = check(hal_.deviceStart(aggregateID_, proc), "AudioDeviceStart"); !ok) {
      return std::unexpected(ok.error());
    }
    return {};
  }

  // Follows the aggregate's nominal rate; every notice raises the generation, even for the same rate.
  void installSourceRateListener() {
    sourceRateQueue_ = std::make_unique<tal::base::ThreadQueue>("talvane-sidecar.source-rate");
    pa::ListenerID id = 0;
    const pa::ObjectID aggregate = aggregateID_;
    std::weak_ptr<CaptureChannel> weak = ch_;
    pa::AudioHal& hal = hal_;
    const pa::OSStatus status = hal_.addPropertyListener(
        aggregateID_, propertyAddress(pa::selector::kNominalSampleRate), *sourceRateQueue_,
        [weak, aggregate, &hal](std::span<const pa::PropertyAddress>) {
          const auto ch = weak.lock();
          if (!ch) return;
          const auto rate = readNominalSampleRate(hal, aggregate);
          if (!rate || *rate != std::floor(*rate) || *rate < kMinSourceRate || *rate > kMaxSourceRate) return;
          uint64_t old = ch->sourceRate.load();
          for (;;) {
            const uint64_t next = (((old >> 32) + 1) << 32) | static_cast<uint64_t>(*rate);
            const auto r = ch->sourceRate.compareExchange(old, next);
            if (r.exchanged) break;
            old = r.original;
          }
        },
        id);
    if (status != 0) {
      engine_.log_(
          "WARNING: cannot listen for aggregate rate changes \u2014 a mid-capture rate change will not be followed");
      return;
    }
    sourceRateListener_ = id;
  }

  void cleanupCoreAudio() {
    if (procID_) {
      hal_.destroyIOProcID(aggregateID_, *procID_);
      procID_.reset();
    }
    if (sourceRateListener_ != 0) {
      hal_.removePropertyListener(aggregateID_, propertyAddress(pa::selector::kNominalSampleRate), sourceRateListener_);
      sourceRateListener_ = 0;
    }
    if (aggregateID_ != 0) {
      hal_.destroyAggregateDevice(aggregateID_);
      aggregateID_ = 0;
    }
    if (tapID_ != 0) {
      hal_.destroyProcessTap(tapID_);
      tapID_ = 0;
    }
  }

  CaptureEngine& engine_;
  pa::AudioHal& hal_;
  // Shared with the writer thread and held weakly by the rate listener.
  std::shared_ptr<CaptureChannel> ch_;
  pa::ObjectID tapID_ = 0;
  pa::ObjectID aggregateID_ = 0;
  std::optional<pa::IOProcID> procID_;
  double tapStatedRate_ = 48'000;
  std::thread writerThread_;
  bool writerStarted_ = false;
  pa::ListenerID sourceRateListener_ = 0;
  // Last, so that it ends first: a notice still queued finds the channel through its weak reference.
  std::unique_ptr<tal::base::ThreadQueue> sourceRateQueue_;
};

// ---- Engine ----

CaptureEngine::Options CaptureEngine::Options::defaults() {
  return Options{static_cast<int32_t>(getpid())};
}

CaptureEngine::CaptureEngine(pa::AudioHal& hal, FrameWriter& writer, bool conformance, LogFn log)
    : CaptureEngine(hal, writer, conformance, std::move(log), Options::defaults()) {}

CaptureEngine::CaptureEngine(pa::AudioHal& hal, FrameWriter& writer, bool conformance, LogFn log, Options options)
    : hal_(hal), writer_(writer), conformance_(conformance), log_(std::move(log)), options_(std::move(options)) {}

CaptureEngine::~CaptureEngine() {
  stop();
}

std::expected<void, SidecarError> CaptureEngine::start(const std::vector<int32_t>& excludePids) {
  std::lock_guard lock(stateLock_);
  if (session_) return fail("capture already running");
  ioCallbacks_.store(0);
  if (conformance_) {
    auto sine = std::make_shared<SineSession>(*this);
    sine->start();
    session_ = std::move(sine);
    return {};
  }
  auto live = std::make_shared<LiveSession>(*this);
  if (auto ok = live->start(excludePids); !ok) return ok;
  session_ = std::move(live);
  return {};
}

void CaptureEngine::stop(const std::function<void()>& ended) {
  std::shared_ptr<CaptureSession> session;
  {
    std::lock_guard lock(stateLock_);
    session = std::move(session_);
  }
  if (session) session->end();
  if (ended) ended();
  if (session) session->release();
}

bool CaptureEngine::isRunning() const {
  std::lock_guard lock(stateLock_);
  return session_ != nullptr;
}

std::optional<uint32_t> CaptureEngine::aggregateDeviceID() const {
  std::lock_guard lock(stateLock_);
  if (const auto* live = dynamic_cast<const LiveSession*>(session_.get())) return live->aggregateID();
  return std::nullopt;
}

std::vector<int32_t> CaptureEngine::decodeExcludePids(const nlohmann::json& command) {
  std::vector<int32_t> pids;
  if (!command.is_object()) return pids;
  const auto it = command.find("exclude_pids");
  if (it == command.end() || !it->is_array()) return pids;
  constexpr auto lo = std::numeric_limits<int32_t>::min();
  constexpr auto hi = std::numeric_limits<int32_t>::max();
  for (const auto& v : *it) {
    int64_t n = 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) continue;
      n = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
      n = v.get<int64_t>();
      if (n < lo || n > hi) continue;
    } else if (v.is_number_float()) {
      const double d = std::trunc(v.get<double>());
      if (!std::isfinite(d) || d < lo || d > hi) continue;
      n = static_cast<int64_t>(d);
    } else {
      continue;
    }
    if (n > 0) pids.push_back(static_cast<int32_t>(n));
  }
  return pids;
}

}  // namespace sidecar::core
