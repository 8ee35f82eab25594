#pragma once
// Uncompressed pictures as capture hands them to an encoder: planes with their row strides, shared
// between the producer, whoever keeps the newest picture, and a compressor still working on it.
// A pool recycles the storage of buffers of one format and size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace platform::video {

constexpr uint32_t fourCharCode(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

enum class PixelFormat : uint32_t {
  // Bi-planar 4:2:0 Y'CbCr, 8 bits, video range: a Y plane and an interleaved CbCr plane (NV12).
  k420v = fourCharCode("420v"),
  // One plane of 8-bit B, G, R, A per pixel.
  kBGRA = fourCharCode("BGRA"),
  // One plane of R, G, B, A per pixel, each a little-endian IEEE half float (8 bytes a pixel).
  kRGhA = fourCharCode("RGhA"),
  // Bi-planar 4:2:0 Y'CbCr, 10 bits, video range (P010): 16-bit little-endian words holding the
  // sample in their high bits; a Y plane and an interleaved CbCr plane (4 bytes a pair).
  kx420 = fourCharCode("x420"),
};

enum class ColorMatrix : uint8_t { kITU_R_709 };

struct PlaneLayout {
  int width = 0;           // samples across (a CbCr pair counts as one)
  int height = 0;          // rows
  int bytesPerSample = 1;  // bytes of one sample: a CbCr pair or a whole packed pixel counts as one
  size_t bytesPerRow = 0;  // stride, at least width × bytesPerSample
  size_t offset = 0;       // from the start of the buffer's storage
};

// Planes of a format at a size. Rows are padded to 64 bytes, as the platform's allocator does.
// Nothing for an empty or odd size where the format subsamples, or an unknown format.
std::optional<std::vector<PlaneLayout>> planeLayouts(PixelFormat format, int width, int height);

class PixelBuffer {
 public:
  // A buffer with fresh zeroed storage; null when the format and size admit no layout.
  static std::shared_ptr<PixelBuffer> make(PixelFormat format, int width, int height);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  ColorMatrix colorMatrix() const { return ColorMatrix::kITU_R_709; }
  // Whether Y'CbCr samples use video range; RGB formats carry full-range components.
  bool videoRange() const { return format_ == PixelFormat::k420v || format_ == PixelFormat::kx420; }

  size_t planeCount() const { return planes_.size(); }
  const PlaneLayout& plane(size_t index) const { return planes_.at(index); }
  uint8_t* planeData(size_t index) { return storage_->data() + planes_.at(index).offset; }
  const uint8_t* planeData(size_t index) const { return storage_->data() + planes_.at(index).offset; }
  // One row of a plane, without its padding; empty for a row outside the plane.
  std::span<uint8_t> row(size_t index, int y);
  std::span<const uint8_t> row(size_t index, int y) const;

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

 private:
  friend class PixelBufferPool;
  using Storage = std::vector<uint8_t>;
  using Recycler = std::function<void(std::unique_ptr<Storage>)>;
  PixelBuffer(PixelFormat format, int width, int height, std::vector<PlaneLayout> planes,
              std::unique_ptr<Storage> storage, Recycler recycle);

  PixelFormat format_;
  int width_;
  int height_;
  std::vector<PlaneLayout> planes_;
  std::unique_ptr<Storage> storage_;
  Recycler recycle_;
};

// Buffers of one format and size. A buffer's storage returns to the pool when its last holder lets
// go, also after the pool itself is gone (then it is simply freed).
class PixelBufferPool {
 public:
  // maxBuffers bounds the buffers alive at once; none means no bound.
  static std::shared_ptr<PixelBufferPool> make(PixelFormat format, int width, int height,
                                               std::optional<size_t> maxBuffers = std::nullopt);

  // A recycled or new buffer; null when maxBuffers are alive already. Recycled storage keeps the
  // pixels of its last use.
  std::shared_ptr<PixelBuffer> create();
  // Allocates now the storage of `count` buffers (at most maxBuffers) for later create() calls: fresh
  // memory is slow at its first touch, and the first pictures should not wait for it.
  void preallocate(size_t count);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  size_t buffersAlive() const;
  size_t buffersAllocated() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
    size_t alive = 0;
    size_t allocated = 0;
  };
  PixelBufferPool(PixelFormat format, int width, int height, std::vector<PlaneLayout> planes, size_t bytes,
                  std::optional<size_t> maxBuffers);

  PixelFormat format_;
  int width_;
  int height_;
  std::vector<PlaneLayout> planes_;
  size_t bytes_;
  std::optional<size_t> maxBuffers_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::video
