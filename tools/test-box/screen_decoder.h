#pragma once
// The box's view of the screen it is shown: H.264 units decoded with FFmpeg, the last picture kept for
// a PNG snapshot and for a look at whether it holds anything but one flat colour.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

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

  // The last picture as an RGB PNG; false with `why` when there is none or it cannot be written.
  bool writePng(const std::string& path, std::string& why) const;

 private:
  mutable std::mutex mutex_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;  // a reference to the last decoded picture
  Picture stats_;
};

}  // namespace tal::testbox
