#pragma once
// The box's view of the screen it is shown: H.264 units decoded with FFmpeg, the last picture kept for
// a PNG snapshot and for a look at whether it holds anything but one flat colour, and the moments
// pictures changed, for the time a change on the presenter's screen takes to be seen here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tal::testbox {

class ScreenDecoder {
 public:
  ScreenDecoder();
  ~ScreenDecoder();
  ScreenDecoder(const ScreenDecoder&) = delete;
  ScreenDecoder& operator=(const ScreenDecoder&) = delete;

  // One access unit (Annex B); false when the decoder refused it. Damaged units are counted, never fatal.
  bool decode(std::span<const uint8_t> unit);

  struct Picture {
    uint64_t decoded = 0;  // pictures decoded so far
    uint64_t refused = 0;  // units the decoder refused
    int width = 0;
    int height = 0;
    // Distinct luma values over a coarse grid of the last picture: 1 for a flat picture.
    int lumaLevels = 0;
  };
  Picture picture() const;

  // A decoded picture whose content differed from the one before it.
  struct Change {
    uint64_t monotonicNanos = 0;  // when it was decoded (CLOCK_MONOTONIC)
    // The luma of a 16×16 block centred an eighth of the way across and down the picture: its mean,
    // and its largest minus its smallest sample (small for a flat block).
    int probeMean = 0;
    int probeSpread = 0;
  };
  // The changes decoded after `sinceNanos`, oldest first (the last 256 are kept).
  std::vector<Change> changesSince(uint64_t sinceNanos) const;

  // The last picture as an RGB PNG; false with `why` when there is none or it cannot be written.
  bool writePng(const std::string& path, std::string& why) const;

 private:
  mutable std::mutex mutex_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;  // a reference to the last decoded picture
  Picture stats_;
  std::vector<Change> changes_;
  uint64_t signature_ = 0;  // of the last picture's coarse grid of luma samples
};

}  // namespace tal::testbox
