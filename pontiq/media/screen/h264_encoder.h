#pragma once
// H.264 for live screen video toward the room's television: a Baseline-family profile, real-time
// mode, no reordered frames, a keyframe at least every 2 s, 30 frames per second, 4,000,000 bit/s on
// average within 750,000 bytes per second. A picture goes in with its presentation time and the
// call returns at once; its Annex B unit, or a drop reason, comes later on the compressor's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/video/compression_session.h"
#include "pontiq/media/screen/annex_b.h"

namespace pontiq::media {

class EncoderError {
 public:
  enum class Kind : uint8_t { vt, invalidated };

  static EncoderError vt(std::string what, int32_t status) { return EncoderError(Kind::vt, std::move(what), status); }
  static EncoderError invalidated() { return EncoderError(Kind::invalidated, {}, 0); }

  Kind kind() const { return kind_; }
  const std::string& what() const { return what_; }
  int32_t status() const { return status_; }
  // "<what> failed: <status>", or "encoder invalidated".
  std::string description() const;
  bool operator==(const EncoderError&) const = default;

 private:
  EncoderError(Kind kind, std::string what, int32_t status) : kind_(kind), what_(std::move(what)), status_(status) {}
  Kind kind_;
  std::string what_;
  int32_t status_;
};

// What the present session drives: an encoder held by shared ownership.
class UnitEncoder {
 public:
  virtual ~UnitEncoder() = default;
  virtual std::expected<void, EncoderError> encode(std::shared_ptr<const platform::video::PixelBuffer> buffer,
                                                   uint64_t ptsNs, bool forceKeyframe) = 0;
  virtual void flush() = 0;
  virtual void invalidate() = 0;
};

class H264Encoder final : public UnitEncoder {
 public:
  struct Settings {
    int width;
    int height;
    int fps = 30;
    int averageBitRate = 4'000'000;
    int peakBitRate = 6'000'000;
    double maxKeyframeIntervalSeconds = 2.0;

    Settings(int w, int h) : width(w), height(h) {}
    bool operator==(const Settings&) const = default;
  };
  using UnitHandler = std::function<void(EncodedUnit)>;
  using DropHandler = std::function<void(const std::string&)>;

  // Makes and configures a compression session; fails with the step that was refused. Both
  // handlers run on the compressor's output thread and must be safe to call from any thread.
  static std::expected<std::shared_ptr<H264Encoder>, EncoderError> make(platform::video::CompressionBackend& backend,
                                                                        Settings settings, UnitHandler onUnit,
                                                                        DropHandler onDrop);
  ~H264Encoder() override;

  std::expected<void, EncoderError> encode(std::shared_ptr<const platform::video::PixelBuffer> buffer, uint64_t ptsNs,
                                           bool forceKeyframe) override;
  void flush() override;
  void invalidate() override;

  const Settings& settings() const { return settings_; }
  // "constrained-baseline-auto" or "baseline-4.0": the profile the compressor accepted.
  const std::string& profile() const { return profile_; }

  // One compressed sample as an Annex B unit; none when the sample cannot be turned into one.
  static std::optional<EncodedUnit> annexBUnit(const platform::video::CompressedSample& sample, uint64_t ptsNs);
  // A sample is a keyframe unless its first attachments say it is not a sync sample.
  static bool isKeyframe(const platform::video::CompressedSample& sample);

 private:
  struct Outputs {
    UnitHandler onUnit;
    DropHandler onDrop;
  };
  H264Encoder(Settings settings, std::shared_ptr<Outputs> outputs)
      : settings_(std::move(settings)), outputs_(std::move(outputs)) {}
  std::optional<EncoderError> configure();
  static void output(const std::weak_ptr<Outputs>& outputs, uint64_t ptsNs, platform::video::Status status,
                     uint32_t infoFlags, const std::shared_ptr<const platform::video::CompressedSample>& sample);

  const Settings settings_;
  std::string profile_;
  // Output handlers hold these weakly: output arriving after the encoder is gone is ignored.
  std::shared_ptr<Outputs> outputs_;
  std::mutex lock_;
  std::shared_ptr<platform::video::CompressionSession> session_;
};

}  // namespace pontiq::media
