#include "platform/text/tesseract_recognizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace platform::text {
namespace {

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  put32(png,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A well-formed PNG header announcing a huge image, with no pixel data behind it.
TEST(TesseractRecognizer, HugeImagesAreRefusedBeforeDecoding) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, 60000);
  put32(ihdr, 60000);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IEND", "");
  const auto path = std::filesystem::temp_directory_path() / ("huge_" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  TesseractRecognizer recognizer;
  EXPECT_EQ(recognizer.loadImage(path.string()), nullptr);
  std::filesystem::remove(path);
}

TEST(TesseractRecognizer, OnlyRegularFilesAreRead) {
  const auto fifo = std::filesystem::temp_directory_path() / ("fifo_" + std::to_string(::getpid()) + ".png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TesseractRecognizer recognizer;
  EXPECT_EQ(recognizer.loadImage(fifo.string()), nullptr);  // returns at once instead of waiting for a writer
  EXPECT_EQ(recognizer.loadImage(std::filesystem::temp_directory_path().string()), nullptr);
  std::filesystem::remove(fifo);
}

std::string pngOf(uint32_t w, uint32_t h, const std::string& idat) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

// A good picture decodes with its colours; a broken one is refused without a word on standard
// error, which stays the process's own for everything else.
TEST(TesseractRecognizer, PngDecodesAndBrokenOnesStayQuiet) {
  const auto dir = std::filesystem::temp_directory_path();
  std::string raw;
  for (int row = 0; row < 2; ++row) raw += std::string("\x00\xff\x00\x00\x00\x00\xff", 7);  // red, blue
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(size);
  const auto good = dir / ("good_" + std::to_string(::getpid()) + ".png");
  const auto broken = dir / ("broken_" + std::to_string(::getpid()) + ".png");
  std::ofstream(good, std::ios::binary) << pngOf(2, 2, packed);
  std::ofstream(broken, std::ios::binary) << pngOf(2, 2, "not a zlib stream at all");

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  TesseractRecognizer recognizer;
  const auto image = recognizer.loadImage(good.string());
  const auto refused = recognizer.loadImage(broken.string());
  (void)!::write(STDERR_FILENO, "after\n", 6);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeFds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  std::filesystem::remove(good);
  std::filesystem::remove(broken);

  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 2u);
  EXPECT_EQ(image->height(), 2u);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(err, "after\n");
}

TEST(TesseractRecognizer, ErrorsHaveOneStableText) {
  EXPECT_EQ((RecognizerError{"tesseract", 2, "recognition failed"}).description(),
            "Error Domain=tesseract Code=2 \"recognition failed\"");
}

}  // namespace
}  // namespace platform::text
