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

TEST(TesseractRecognizer, ErrorsHaveOneStableText) {
  EXPECT_EQ((RecognizerError{"tesseract", 2, "recognition failed"}).description(),
            "Error Domain=tesseract Code=2 \"recognition failed\"");
}

}  // namespace
}  // namespace platform::text
