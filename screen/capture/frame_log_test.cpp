#include "screen/capture/frame_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const ClockAnchor kAnchor{1'000'000'000ull, UtcTime{1'767'225'600.0}};  // 2026-01-01T00:00:00.000Z

TEST(FrameRow, ExactLines) {
  struct Case {
    FrameRow row;
    const char* line;
  };
  const Case cases[] = {
      {{0, 1'000'000'000ull, 0, std::nullopt},
       R"({"i":0,"pts_ms":0.000,"t_host_ns":1000000000,"t_utc":"2026-01-01T00:00:00.000Z"})"},
      {{12, 2'234'567'890ull, 1, 2.0},
       R"({"i":12,"pts_ms":1234.567,"t_host_ns":2234567890,"t_utc":"2026-01-01T00:00:01.234Z","seg":1,"content_scale":2.0000})"},
      {{3, 998'500'000ull, -1, 1.00005},
       R"({"i":3,"pts_ms":-1.500,"t_host_ns":998500000,"t_utc":"2025-12-31T23:59:59.998Z"})"},
      {{4, 1'000'000'000ull, 0, 1.0002},
       R"({"i":4,"pts_ms":0.000,"t_host_ns":1000000000,"t_utc":"2026-01-01T00:00:00.000Z","content_scale":1.0002})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row.jsonLine(kAnchor), c.line);
}

TEST(FrameRow, Ms3TruncatesAndKeepsTheSign) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  for (const Case c :
       {Case{1'234'567'890, "1234.567"}, Case{5, "0.000"}, Case{-1'500'000, "-1.500"}, Case{-999, "-0.000"},
        Case{0, "0.000"}, Case{999'999, "0.999"}, Case{INT64_MAX, "9223372036854.775"}}) {
    EXPECT_EQ(FrameRow::ms3(c.ns), c.text) << c.ns;
  }
}

TEST(FrameLog, ReplacesAnOldFileAndCountsRows) {
  TempDir dir;
  const auto path = dir / "frames.jsonl";
  writeFile(path, "old contents\n");
  auto log = FrameLog::open(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(readFile(path), "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        log->append(FrameRow{i, 1'000'000'000ull + static_cast<uint64_t>(i) * 100'000'000, 0, std::nullopt}, kAnchor));
  }
  EXPECT_EQ(log->rows(), 3);
  log->close();
  const auto text = readFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, text.find('\n')), (FrameRow{0, 1'000'000'000ull, 0, std::nullopt}.jsonLine(kAnchor)));
  // Appending after close fails without counting.
  EXPECT_FALSE(log->append(FrameRow{}, kAnchor));
  EXPECT_EQ(log->rows(), 3);
}

TEST(FrameLog, OpenInAMissingDirectoryFailsAndMakesNothing) {
  TempDir dir;
  const auto path = dir / "missing/frames.jsonl";
  auto log = FrameLog::open(path);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().operation, "open");
  EXPECT_EQ(log.error().errnoValue, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FrameLog, AFailedWriteIsReportedAndNotCounted) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto log = FrameLog::open("/dev/full");
  ASSERT_TRUE(log);
  auto r = log->append(FrameRow{}, kAnchor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnoValue, ENOSPC);
  EXPECT_EQ(log->rows(), 0);
}

}  // namespace
}  // namespace tal::screen
