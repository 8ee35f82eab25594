#include "platform/animation/image_file.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <bit>
#include <cstring>

namespace platform::animation {
namespace {

constexpr size_t kMaxFileBytes = 64 * 1024 * 1024;

std::expected<std::string, ImageLoadError> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ImageLoadError::missing);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ImageLoadError::missing);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return std::unexpected(ImageLoadError::noImage);
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

std::shared_ptr<const Image> decodeWebP(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || w <= 0 || h <= 0) return nullptr;
  if (static_cast<int64_t>(w) * h > kMaxImagePixels) return nullptr;
  auto image = std::make_shared<Image>();
  image->width = w;
  image->height = h;
  image->pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  // Native 32-bit ARGB as bytes: B, G, R, A on a little-endian machine, A, R, G, B on a big-endian one.
  auto* out = reinterpret_cast<uint8_t*>(image->pixels.data());
  const size_t size = image->pixels.size() * 4;
  const int stride = w * 4;
  const uint8_t* ok = std::endian::native == std::endian::little
                          ? WebPDecodeBGRAInto(data, bytes.size(), out, size, stride)
                          : WebPDecodeARGBInto(data, bytes.size(), out, size, stride);
  if (!ok) return nullptr;
  for (auto& p : image->pixels) {
    const uint32_t a = p >> 24;
    if (a == 255) continue;
    const auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    p = (a << 24) | (mul((p >> 16) & 0xFF) << 16) | (mul((p >> 8) & 0xFF) << 8) | mul(p & 0xFF);
  }
  return image;
}

struct Reader {
  const std::string* bytes;
  size_t at = 0;
};

cairo_status_t readChunk(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

uint32_t bigEndian32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) | static_cast<uint8_t>(b[at + 3]);
}

std::shared_ptr<const Image> decodePng(const std::string& bytes) {
  // The header's size is checked before anything is allocated for the pixels.
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return nullptr;
  const uint64_t w = bigEndian32(bytes, 16), h = bigEndian32(bytes, 20);
  if (w == 0 || h == 0 || w * h > static_cast<uint64_t>(kMaxImagePixels)) return nullptr;
  Reader reader{&bytes};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readChunk, &reader);
  std::shared_ptr<Image> image;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    image = std::make_shared<Image>();
    image->width = cairo_image_surface_get_width(surface);
    image->height = cairo_image_surface_get_height(surface);
    image->pixels.resize(static_cast<size_t>(image->width) * static_cast<size_t>(image->height));
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* src = cairo_image_surface_get_data(surface);
    for (int y = 0; y < image->height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < image->width; ++x) {
        uint32_t p = row[x];
        if (format == CAIRO_FORMAT_RGB24) p |= 0xFF000000u;
        else if (format != CAIRO_FORMAT_ARGB32) p = 0;
        image->pixels[static_cast<size_t>(y) * static_cast<size_t>(image->width) + static_cast<size_t>(x)] = p;
      }
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace

std::expected<std::shared_ptr<const Image>, ImageLoadError> loadImageFile(const std::string& path) {
  auto bytes = readRegularFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::shared_ptr<const Image> image;
  if (bytes->size() >= 12 && bytes->compare(0, 4, "RIFF") == 0 && bytes->compare(8, 4, "WEBP") == 0) {
    image = decodeWebP(*bytes);
  } else if (bytes->size() >= 8 && bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    image = decodePng(*bytes);
  }
  if (!image) return std::unexpected(ImageLoadError::noImage);
  return image;
}

}  // namespace platform::animation
