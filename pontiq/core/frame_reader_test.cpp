#include "pontiq/core/frame_reader.h"

#include <gtest/gtest.h>

#include "pontiq/core/frames.h"

namespace pontiq::core {
namespace {

TEST(FrameReader, ReadsFramesFedByteByByte) {
  const auto a = encodeFrame(FrameType::event, "{}");
  const auto b = encodeFrame(FrameType::log, "");
  std::string stream(a.begin(), a.end());
  stream.append(b.begin(), b.end());
  FrameReader r(16);
  std::vector<RawFrame> got;
  for (char c : stream) {
    r.feed(std::string_view(&c, 1));
    while (auto f = r.next()) got.push_back(*f);
  }
  EXPECT_EQ(got, (std::vector<RawFrame>{{2, "{}"}, {3, ""}}));
  EXPECT_FALSE(r.hasPartial());
}

TEST(FrameReader, RefusesAnOverlongFrameAndReportsATruncatedOne) {
  FrameReader r(4);
  r.feed(std::string("\x03\x05\x00\x00\x00", 5));
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.failed());
  FrameReader partial(100);
  partial.feed(std::string("\x02\x03\x00\x00\x00{}", 7));
  EXPECT_FALSE(partial.next());
  EXPECT_TRUE(partial.hasPartial());
}

}  // namespace
}  // namespace pontiq::core
