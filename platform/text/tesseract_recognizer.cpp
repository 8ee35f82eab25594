#include "platform/text/tesseract_recognizer.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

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

// Points standard error at /dev/null for its lifetime. Decoding runs on one thread at a time.
class StderrSilenced {
 public:
  StderrSilenced() : lock_(mutex()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~StderrSilenced() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
  int saved_ = -1;
};

}  // namespace

std::unique_ptr<Image> TesseractRecognizer::loadImage(const std::string& path) {
  static QuietLeptonica quiet;
  // Only a regular file can hold an image; a FIFO or device would block the decoder or never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // The header alone decides whether the image is small enough to decode.
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, iscmap = 0;
  if (pixReadHeader(path.c_str(), &format, &w, &h, &bps, &spp, &iscmap) != 0) return nullptr;
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) return nullptr;
  PIX* pix = nullptr;
  {
    // libpng reports a broken file on standard error by itself; the caller reports it its own way.
    StderrSilenced silenced;
    pix = pixRead(path.c_str());  // the first image (page or frame)
  }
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
