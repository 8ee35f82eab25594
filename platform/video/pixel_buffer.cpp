#include "platform/video/pixel_buffer.h"

namespace platform::video {

namespace {

constexpr size_t kRowAlignment = 64;

size_t alignUp(size_t n) {
  return (n + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

size_t storageBytes(const std::vector<PlaneLayout>& planes) {
  const PlaneLayout& last = planes.back();
  return last.offset + last.bytesPerRow * static_cast<size_t>(last.height);
}

}  // namespace

std::optional<std::vector<PlaneLayout>> planeLayouts(PixelFormat format, int width, int height) {
  // 16384 is far beyond any display; the bound keeps every size computation small.
  constexpr int kMaxSide = 16384;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  auto biPlanar = [&](int bytesPerLumaSample) -> std::optional<std::vector<PlaneLayout>> {
    if (width % 2 != 0 || height % 2 != 0) return std::nullopt;
    const size_t stride = alignUp(static_cast<size_t>(width) * static_cast<size_t>(bytesPerLumaSample));
    PlaneLayout luma{width, height, bytesPerLumaSample, stride, 0};
    PlaneLayout chroma{width / 2, height / 2, 2 * bytesPerLumaSample, stride, 0};
    chroma.offset = luma.bytesPerRow * static_cast<size_t>(height);
    return std::vector<PlaneLayout>{luma, chroma};
  };
  auto packed = [&](int bytesPerPixel) {
    const size_t stride = alignUp(static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel));
    return std::vector<PlaneLayout>{PlaneLayout{width, height, bytesPerPixel, stride, 0}};
  };
  switch (format) {
    case PixelFormat::k420v:
      return biPlanar(1);
    case PixelFormat::kx420:
      return biPlanar(2);
    case PixelFormat::kBGRA:
      return packed(4);
    case PixelFormat::kRGhA:
      return packed(8);
  }
  return std::nullopt;
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::vector<PlaneLayout> planes,
                         std::unique_ptr<Storage> storage, Recycler recycle)
    : format_(format),
      width_(width),
      height_(height),
      planes_(std::move(planes)),
      storage_(std::move(storage)),
      recycle_(std::move(recycle)) {}

PixelBuffer::~PixelBuffer() {
  if (recycle_) recycle_(std::move(storage_));
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(PixelFormat format, int width, int height) {
  auto planes = planeLayouts(format, width, height);
  if (!planes) return nullptr;
  auto storage = std::make_unique<Storage>(storageBytes(*planes));
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(format, width, height, std::move(*planes), std::move(storage), nullptr));
}

std::span<uint8_t> PixelBuffer::row(size_t index, int y) {
  const PlaneLayout& p = planes_.at(index);
  if (y < 0 || y >= p.height) return {};
  return {planeData(index) + p.bytesPerRow * static_cast<size_t>(y),
          static_cast<size_t>(p.width) * static_cast<size_t>(p.bytesPerSample)};
}

std::span<const uint8_t> PixelBuffer::row(size_t index, int y) const {
  return const_cast<PixelBuffer*>(this)->row(index, y);
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, std::vector<PlaneLayout> planes,
                                 size_t bytes, std::optional<size_t> maxBuffers)
    : format_(format),
      width_(width),
      height_(height),
      planes_(std::move(planes)),
      bytes_(bytes),
      maxBuffers_(maxBuffers),
      shared_(std::make_shared<Shared>()) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(PixelFormat format, int width, int height,
                                                       std::optional<size_t> maxBuffers) {
  auto planes = planeLayouts(format, width, height);
  if (!planes) return nullptr;
  size_t bytes = storageBytes(*planes);
  return std::shared_ptr<PixelBufferPool>(
      new PixelBufferPool(format, width, height, std::move(*planes), bytes, maxBuffers));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::create() {
  std::unique_ptr<std::vector<uint8_t>> storage;
  {
    std::lock_guard lock(shared_->mu);
    if (maxBuffers_ && shared_->alive >= *maxBuffers_) return nullptr;
    if (!shared_->free.empty()) {
      storage = std::move(shared_->free.back());
      shared_->free.pop_back();
    } else {
      ++shared_->allocated;
    }
    ++shared_->alive;
  }
  if (!storage) storage = std::make_unique<std::vector<uint8_t>>(bytes_);
  // The buffer may outlive the pool: it returns its storage only while the pool's state exists.
  std::weak_ptr<Shared> weak = shared_;
  auto recycle = [weak](std::unique_ptr<std::vector<uint8_t>> s) {
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mu);
      --shared->alive;
      shared->free.push_back(std::move(s));
    }
  };
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(format_, width_, height_, planes_, std::move(storage), std::move(recycle)));
}

void PixelBufferPool::preallocate(size_t count) {
  std::vector<std::shared_ptr<PixelBuffer>> taken;
  while (taken.size() < count) {
    auto b = create();
    if (!b) break;
    taken.push_back(std::move(b));
  }
}

size_t PixelBufferPool::buffersAlive() const {
  std::lock_guard lock(shared_->mu);
  return shared_->alive;
}

size_t PixelBufferPool::buffersAllocated() const {
  std::lock_guard lock(shared_->mu);
  return shared_->allocated;
}

}  // namespace platform::video
