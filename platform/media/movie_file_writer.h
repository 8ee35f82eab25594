#pragma once
// Writing a movie file from media appended in real time: one writer per file, inputs added before
// writing starts, a session that places presentation time zero, and a finish that completes off
// the caller's thread. An input either takes pixel buffers and compresses them to HEVC or H.264, or
// takes 16-bit PCM and compresses it to AAC.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/media/h264_video_settings.h"
#include "platform/video/pixel_buffer.h"

namespace platform::media {

// A rational time: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;
  bool operator==(const MediaTime&) const = default;
};

enum class FileType { kQuickTimeMovie, kM4A };

// The writer's states, numbered as callers print them.
enum class WriterStatus : int { kUnknown = 0, kWriting = 1, kCompleted = 2, kFailed = 3, kCancelled = 4 };

enum class HevcProfile { kMainAutoLevel, kMain10AutoLevel };

// Colour primaries, transfer function and Y'CbCr matrix of the coded pictures; only BT.709 today.
enum class ColorProperties { kITU_R_709_2 };

// An input that compresses the pixel buffers appended to it as HEVC.
struct HevcVideoSettings {
  int width = 0;
  int height = 0;
  ColorProperties color = ColorProperties::kITU_R_709_2;
  HevcProfile profile = HevcProfile::kMainAutoLevel;
  double quality = 0.9;  // 0 to 1, higher is better; no bit rate is set
  int64_t expectedSourceFrameRate = 10;
  int64_t maxKeyFrameInterval = 100;          // frames
  double maxKeyFrameIntervalDuration = 10.0;  // seconds
  bool allowFrameReordering = false;
  bool operator==(const HevcVideoSettings&) const = default;
};

// An input that compresses 16-bit interleaved PCM at its own rate and channel count as AAC-LC.
struct AacAudioSettings {
  int sampleRate = 48000;
  int channels = 1;
  int bitRate = 96000;  // bits per second
  bool operator==(const AacAudioSettings&) const = default;
};

using InputSettings = std::variant<HevcVideoSettings, AacAudioSettings, H264VideoSettings>;

struct InputDescription {
  InputSettings settings;
  bool expectsMediaDataInRealTime = true;
  int32_t mediaTimeScale = 90000;
};

using InputID = int;

class MovieFileWriter {
 public:
  virtual ~MovieFileWriter() = default;

  virtual void setShouldOptimizeForNetworkUse(bool on) = 0;
  // Movie fragments of about this length; none writes one movie at the finish.
  virtual void setMovieFragmentInterval(std::optional<MediaTime> interval) = 0;

  virtual bool canApply(const InputSettings& settings) const = 0;
  virtual bool canAdd(const InputDescription& description) const = 0;
  // Only before startWriting, and only for an input canAdd accepts.
  virtual InputID add(const InputDescription& description) = 0;

  // Opens the file; false leaves the writer failed with its error.
  virtual bool startWriting() = 0;
  virtual void startSession(MediaTime sourceTime) = 0;
  virtual WriterStatus status() const = 0;
  virtual std::optional<std::string> error() const = 0;

  // False when the input would drop more data: appending then fails instead of waiting.
  virtual bool isReadyForMoreMediaData(InputID input) const = 0;
  virtual bool append(InputID input, std::shared_ptr<const video::PixelBuffer> buffer, MediaTime presentationTime) = 0;
  // Appends interleaved 16-bit PCM to an AAC input; the first frame is at presentationTime.
  virtual bool appendAudio(InputID input, std::span<const int16_t> samples, MediaTime presentationTime) = 0;

  // The last sample lasts until this time.
  virtual void endSession(MediaTime sourceTime) = 0;
  virtual void markAsFinished(InputID input) = 0;
  // Writes what is queued and closes the file; the completion runs once, with the status settled: on
  // a thread of the writer, or at once when there is nothing to finish (a second call, a writer that
  // never started or was cancelled).
  virtual void finishWriting(std::function<void()> completion) = 0;
  // Stops writing; the file is left as it stands.
  virtual void cancelWriting() = 0;
};

class MovieFileWriterFactory {
 public:
  virtual ~MovieFileWriterFactory() = default;
  // An error is the writer's own text.
  virtual std::expected<std::unique_ptr<MovieFileWriter>, std::string> create(const std::string& path,
                                                                              FileType type) = 0;
};

}  // namespace platform::media
