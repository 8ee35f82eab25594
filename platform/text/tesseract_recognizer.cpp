#include "platform/text/tesseract_recognizer.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::text {

namespace {

class LeptImage final : public Image {
 public:
  explicit LeptImage(PIX* pix) : pix_(pix) {}
  ~LeptImage() override { pixDestroy(&pix_); }
  uint32_t width() const override { return static_cast<uint32_t>(pixGetWidth(pix_)); }
  uint32_t height() const override { return static_cast<uint32_t>(pixGetHeight(pix_)); }
  PIX* pix() const { return pix_; }

 private:
  PIX* pix_;
};

// Leptonica reports every problem on stderr by default; a refused file is an ordinary answer here.
struct QuietLeptonica {
  QuietLeptonica() { setMsgSeverity(L_SEVERITY_NONE); }
};

// The whole file behind an open descriptor, up to `max` bytes; nothing when it is longer or a read
// fails.
std::optional<std::vector<uint8_t>> readAll(int fd, uint64_t size, uint64_t max) {
  if (size > max) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// PNG through libpng's simplified reader, which keeps its warnings and errors in the image record
// instead of printing them (Leptonica's own PNG path lets libpng print on standard error).
PIX* decodePng(const std::vector<uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return nullptr;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return nullptr;
  }
  const auto w = static_cast<l_int32>(image.width), h = static_cast<l_int32>(image.height);
  PIX* pix = pixCreate(w, h, 32);
  if (pix == nullptr) return nullptr;
  pixSetSpp(pix, alpha ? 4 : 3);
  l_uint32* data = pixGetData(pix);
  const l_int32 wpl = pixGetWpl(pix);
  for (l_int32 y = 0; y < h; ++y) {
    const uint8_t* in = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    l_uint32* line = data + static_cast<ptrdiff_t>(y) * wpl;
    for (l_int32 x = 0; x < w; ++x, in += 4) {
      line[x] = (l_uint32{in[0]} << L_RED_SHIFT) | (l_uint32{in[1]} << L_GREEN_SHIFT) |
                (l_uint32{in[2]} << L_BLUE_SHIFT) | (l_uint32{in[3]} << L_ALPHA_SHIFT);
    }
  }
  return pix;
}

}  // namespace

std::unique_ptr<Image> TesseractRecognizer::loadImage(const std::string& path) {
  static QuietLeptonica quiet;
  // Opened once, without waiting: a FIFO or device would block the decoder or never end, so only a
  // regular file is read, and what is decoded is what was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::optional<std::vector<uint8_t>> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes = readAll(fd, static_cast<uint64_t>(st.st_size), kMaxFileBytes);
  ::close(fd);
  if (!bytes || bytes->empty()) return nullptr;
  // The header alone decides whether the image is small enough to decode.
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
  if (pixReadHeaderMem(bytes->data(), bytes->size(), &format, &w, &h, &bps, &spp, &iscmap) != 0) return nullptr;
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) return nullptr;
  PIX* pix = format == IFF_PNG ? decodePng(*bytes) : pixReadMem(bytes->data(), bytes->size());  // the first image
  if (!pix) return nullptr;
  if (pixGetWidth(pix) != w || pixGetHeight(pix) != h) {
    pixDestroy(&pix);
    return nullptr;
  }
  return std::make_unique<LeptImage>(pix);
}

std::expected<std::vector<RecognizedLine>, RecognizerError> TesseractRecognizer::recognize(const Image& image) {
  const auto& lept = static_cast<const LeptImage&>(image);
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected(RecognizerError{"tesseract", 1, "the English recognition data could not be loaded"});
  }
  api.SetVariable("debug_file", "/dev/null");
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(lept.pix());
  if (api.Recognize(nullptr) != 0) {
    api.End();
    return std::unexpected(RecognizerError{"tesseract", 2, "recognition failed"});
  }
  std::vector<RecognizedLine> lines;
  const double w = image.width(), h = image.height();
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      // Tesseract measures from the top-left corner in pixels.
      RecognizedLine line;
      line.text = text.get();
      line.box = {left / w, 1.0 - bottom / h, (right - left) / w, (bottom - top) / h};
      lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.End();
  return lines;
}

}  // namespace platform::text
