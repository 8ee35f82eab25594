#include "platform/video/pixel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace platform::video {
namespace {

TEST(PixelBufferTest, NV12LayoutsPadRowsAndRefuseOddSizes) {
  struct Case {
    int width, height;
    bool valid;
    size_t stride;
  };
  const Case cases[] = {
      {1920, 1080, true, 1920}, {1728, 1080, true, 1728}, {2, 2, true, 64},
      {1000, 600, true, 1024},  {1001, 600, false, 0},    {1000, 601, false, 0},
      {0, 2, false, 0},         {2, -2, false, 0},        {16386, 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto planes = planeLayouts(PixelFormat::k420v, c.width, c.height);
    ASSERT_EQ(planes.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(PixelBuffer::make(PixelFormat::k420v, c.width, c.height), nullptr);
      continue;
    }
    ASSERT_EQ(planes->size(), 2u);
    const PlaneLayout& y = (*planes)[0];
    const PlaneLayout& uv = (*planes)[1];
    EXPECT_EQ(y.width, c.width);
    EXPECT_EQ(y.height, c.height);
    EXPECT_EQ(y.bytesPerRow, c.stride);
    EXPECT_EQ(uv.width, c.width / 2);
    EXPECT_EQ(uv.height, c.height / 2);
    EXPECT_EQ(uv.bytesPerSample, 2);
    EXPECT_EQ(uv.bytesPerRow, c.stride);
    EXPECT_EQ(uv.offset, c.stride * static_cast<size_t>(c.height));
  }
}

TEST(PixelBufferTest, CaptureFormatLayouts) {
  // Packed RGB formats take any size; the 10-bit bi-planar format subsamples like '420v' with
  // 16-bit words, so its rows are twice as long.
  struct Case {
    PixelFormat format;
    int width, height;
    std::vector<PlaneLayout> planes;  // empty: no layout
  };
  const Case cases[] = {
      {PixelFormat::kBGRA, 1001, 3, {{1001, 3, 4, 4032, 0}}},
      {PixelFormat::kBGRA, 16, 1, {{16, 1, 4, 64, 0}}},
      {PixelFormat::kRGhA, 7, 5, {{7, 5, 8, 64, 0}}},
      {PixelFormat::kRGhA, 1280, 2, {{1280, 2, 8, 10240, 0}}},
      {PixelFormat::kx420, 1920, 1080, {{1920, 1080, 2, 3840, 0}, {960, 540, 4, 3840, 3840 * 1080}}},
      {PixelFormat::kx420, 34, 2, {{34, 2, 2, 128, 0}, {17, 1, 4, 128, 256}}},
      {PixelFormat::kx420, 33, 2, {}},
      {PixelFormat::kx420, 32, 3, {}},
      {PixelFormat::kBGRA, 0, 3, {}},
      {PixelFormat::kRGhA, 16385, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c.format) << std::dec << " " << c.width
                                    << "x" << c.height);
    auto planes = planeLayouts(c.format, c.width, c.height);
    ASSERT_EQ(planes.has_value(), !c.planes.empty());
    auto buffer = PixelBuffer::make(c.format, c.width, c.height);
    if (c.planes.empty()) {
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_EQ(planes->size(), c.planes.size());
    for (size_t i = 0; i < c.planes.size(); ++i) {
      EXPECT_EQ((*planes)[i].width, c.planes[i].width);
      EXPECT_EQ((*planes)[i].height, c.planes[i].height);
      EXPECT_EQ((*planes)[i].bytesPerSample, c.planes[i].bytesPerSample);
      EXPECT_EQ((*planes)[i].bytesPerRow, c.planes[i].bytesPerRow);
      EXPECT_EQ((*planes)[i].offset, c.planes[i].offset);
    }
    ASSERT_NE(buffer, nullptr);
    // The last row of the last plane ends inside the storage: writing it is safe under ASan.
    const size_t last = buffer->planeCount() - 1;
    auto row = buffer->row(last, buffer->plane(last).height - 1);
    EXPECT_EQ(row.size(), static_cast<size_t>(c.planes[last].width * c.planes[last].bytesPerSample));
    std::fill(row.begin(), row.end(), uint8_t{0xAB});
    EXPECT_EQ(buffer->videoRange(), c.format == PixelFormat::kx420);
  }
  auto pool = PixelBufferPool::make(PixelFormat::kRGhA, 9, 9, 1);
  ASSERT_NE(pool, nullptr);
  auto b = pool->create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->format(), PixelFormat::kRGhA);
  EXPECT_EQ(b->row(0, 8).size(), 72u);
}

TEST(PixelBufferTest, RowsCoverThePlaneWithoutPadding) {
  auto b = PixelBuffer::make(PixelFormat::k420v, 100, 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->format(), PixelFormat::k420v);
  EXPECT_EQ(b->row(0, 0).size(), 100u);
  EXPECT_EQ(b->row(1, 4).size(), 100u);
  EXPECT_TRUE(b->row(1, 5).empty());
  EXPECT_TRUE(b->row(0, -1).empty());
  b->row(1, 4)[99] = 7;
  EXPECT_EQ(b->planeData(1)[4 * b->plane(1).bytesPerRow + 99], 7);
  EXPECT_EQ(b->row(0, 9).data() + b->plane(0).bytesPerRow, b->planeData(1));
}

TEST(PixelBufferPoolTest, RecyclesStorageAndHonoursItsBound) {
  auto pool = PixelBufferPool::make(PixelFormat::k420v, 64, 32, 2);
  ASSERT_NE(pool, nullptr);
  auto a = pool->create();
  auto b = pool->create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool->create(), nullptr) << "two alive already";
  EXPECT_EQ(pool->buffersAlive(), 2u);

  const uint8_t* storage = a->planeData(0);
  a->row(0, 0)[0] = 42;
  a.reset();
  EXPECT_EQ(pool->buffersAlive(), 1u);
  auto c = pool->create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->planeData(0), storage) << "the released storage comes back";
  EXPECT_EQ(c->row(0, 0)[0], 42);
  EXPECT_EQ(pool->buffersAllocated(), 2u);
  EXPECT_EQ(c->width(), 64);
  EXPECT_EQ(c->height(), 32);
}

TEST(PixelBufferPoolTest, PreallocatedStorageServesLaterBuffers) {
  auto pool = PixelBufferPool::make(PixelFormat::kRGhA, 64, 32, 3);
  auto held = pool->create();
  pool->preallocate(2);
  EXPECT_EQ(pool->buffersAllocated(), 3u);
  EXPECT_EQ(pool->buffersAlive(), 1u) << "the preallocated ones are free";
  auto a = pool->create(), b = pool->create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool->buffersAllocated(), 3u) << "nothing more allocated";
  a.reset();
  b.reset();
  pool->preallocate(5);
  EXPECT_EQ(pool->buffersAllocated(), 3u) << "never beyond the bound";
}

TEST(PixelBufferPoolTest, BufferOutlivesItsPool) {
  auto pool = PixelBufferPool::make(PixelFormat::k420v, 16, 16);
  auto b = pool->create();
  pool.reset();
  b->row(0, 15)[15] = 1;  // still valid storage (ASan would see a stale one)
  b.reset();
  EXPECT_EQ(PixelBufferPool::make(PixelFormat::k420v, 15, 16), nullptr);
}

}  // namespace
}  // namespace platform::video
