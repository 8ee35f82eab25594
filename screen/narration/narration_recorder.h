#pragma once
// The narration recorder: picks a microphone (by unique id, by a tolerantly matched name, or the
// system default), records it into narration.m4a (AAC, 48 kHz, mono, 1 s fragments, time 0 at the
// first sample), reports the peak level at most once per 100 ms of host time, and notes the host
// time of the first sample so the narration can be placed on the take's timeline.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/executor.h"
#include "platform/audio/microphone.h"
#include "platform/media/movie_file_writer.h"

namespace tal::screen {

// How the microphone was chosen; `named` carries the chosen device's position in the list.
struct MicrophonePick {
  enum class Kind { kNamed, kUid, kFallback, kSystemDefault };
  Kind kind = Kind::kSystemDefault;
  int64_t position = 0;  // only for kNamed
  static MicrophonePick named(int64_t i) { return {Kind::kNamed, i}; }
  static MicrophonePick uid() { return {Kind::kUid, 0}; }
  static MicrophonePick fallback() { return {Kind::kFallback, 0}; }
  static MicrophonePick systemDefault() { return {Kind::kSystemDefault, 0}; }
  bool operator==(const MicrophonePick& o) const {
    return kind == o.kind && (kind != Kind::kNamed || position == o.position);
  }
};

struct MicrophoneChoice {
  std::string name;
  std::optional<std::string> requested;
  MicrophonePick pick;
  int64_t matches = 1;
  bool fallback() const { return pick.kind == MicrophonePick::Kind::kFallback; }
  bool ambiguous() const { return matches > 1; }
  bool operator==(const MicrophoneChoice&) const = default;
};

struct NarrationFailure {
  enum class Kind { kMicrophoneDenied, kDeviceNotFound, kCannotAddInput, kWriter, kNoMicrophone };
  Kind kind;
  std::string detail;  // empty for kNoMicrophone
  std::string description() const;
  bool operator==(const NarrationFailure&) const = default;
};

struct NarrationSummary {
  std::string path;
  std::optional<uint64_t> startHostNs;
  int64_t samples = 0;
  std::optional<std::string> deviceName;
  std::optional<std::string> error;
};

class NarrationRecorder {
 public:
  static constexpr const char* kFileName = "narration.m4a";
  static constexpr const char* kQueueLabel = "lab.talvane.screen.narration";
  static constexpr uint64_t kLevelInterval = 100'000'000;

  NarrationRecorder(platform::audio::Microphone& microphone, platform::media::MovieFileWriterFactory& writers,
                    const std::filesystem::path& outDir, std::optional<std::string> deviceUID,
                    std::optional<std::string> deviceName, bool deviceNameMissing,
                    std::function<void(double)> onLevel);
  ~NarrationRecorder();
  NarrationRecorder(const NarrationRecorder&) = delete;
  NarrationRecorder& operator=(const NarrationRecorder&) = delete;

  // Blocks the calling thread until the permission answer and the start are through.
  std::expected<void, NarrationFailure> start();
  NarrationSummary stop();
  std::optional<MicrophoneChoice> choice();

  // The permission state as text: "not-determined", "restricted", "denied", "granted", "unknown".
  static std::string authorization(const platform::audio::Microphone& microphone);
  static bool requestAccess(platform::audio::Microphone& microphone);
  static std::vector<int64_t> matchingDevices(const std::string& named, const std::vector<std::string>& among);
  static std::optional<int64_t> matchDevice(const std::string& named, const std::vector<std::string>& among);
  static MicrophonePick pick(const std::optional<std::string>& requested, const std::vector<std::string>& among,
                             bool knownMissing);

  const std::filesystem::path& url() const { return url_; }

 private:
  void captureOutput(const platform::audio::MicrophoneBuffer& buffer);
  void abandon(bool removeFile);

  platform::audio::Microphone& microphone_;
  platform::media::MovieFileWriterFactory& writers_;
  const std::filesystem::path url_;
  const std::optional<std::string> deviceUID_;
  const std::optional<std::string> deviceNameHint_;
  const bool deviceNameMissing_;
  const std::function<void(double)> onLevel_;
  tal::base::ThreadQueue queue_{kQueueLabel};
  std::unique_ptr<platform::audio::MicrophoneSession> session_;
  // Owned by queue_ from here on.
  std::unique_ptr<platform::media::MovieFileWriter> writer_;
  std::optional<platform::media::InputID> input_;
  std::optional<uint64_t> startHostNs_;
  int64_t samples_ = 0;
  std::optional<std::string> deviceName_;
  std::optional<std::string> lastError_;
  bool stopped_ = false;
  uint64_t levelWindowStart_ = 0;
  float levelPeak_ = 0;
  std::optional<MicrophoneChoice> opened_;
};

}  // namespace tal::screen
