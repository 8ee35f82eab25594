#include "platform/video/pixel_buffer.h"

#include <gtest/gtest.h>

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
