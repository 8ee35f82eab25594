#include "screen/capture/screen_source_config.h"

namespace tal::screen {

namespace {
constexpr uint32_t fourCC(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 | static_cast<unsigned char>(s[3]);
}
}  // namespace

std::string_view rawValue(CapturePixelFormat f) {
  switch (f) {
    case CapturePixelFormat::bgra8:
      return "bgra";
    case CapturePixelFormat::rgbaHalf:
      return "rgbahalf";
    case CapturePixelFormat::ycbcr10:
      return "x420";
  }
  return "bgra";
}

std::optional<CapturePixelFormat> capturePixelFormat(std::string_view raw) {
  for (const auto f : PixelFormats::allCases) {
    if (rawValue(f) == raw) return f;
  }
  return std::nullopt;
}

uint32_t osType(CapturePixelFormat f) {
  switch (f) {
    case CapturePixelFormat::bgra8:
      return fourCC("BGRA");
    case CapturePixelFormat::rgbaHalf:
      return fourCC("RGhA");
    case CapturePixelFormat::ycbcr10:
      return fourCC("x420");
  }
  return 0;
}

bool tenBit(CapturePixelFormat f) {
  return f != CapturePixelFormat::bgra8;
}

std::string_view hevcProfileName(CapturePixelFormat f) {
  return tenBit(f) ? "Main10" : "Main";
}

}  // namespace tal::screen
