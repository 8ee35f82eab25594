#include "platform/animation/cairo_renderer.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>

#include "platform/animation/image_file.h"
#include "platform/animation/text.h"

namespace platform::animation {
namespace {

// A drawn picture, read pixel by pixel with y down as on screen.
class Picture {
 public:
  Picture(const Layer& root, double t) {
    w_ = static_cast<int>(root.bounds.width);
    h_ = static_cast<int>(root.bounds.height);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_, h_);
    cairo_t* cr = cairo_create(surface_);
    CairoRenderer::draw(cr, root, t, h_);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  ~Picture() { cairo_surface_destroy(surface_); }
  // Red, green, blue, alpha, 0 to 255 (premultiplied).
  std::array<int, 4> at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF),
            static_cast<int>(p >> 24)};
  }

 private:
  int w_, h_;
  cairo_surface_t* surface_;
};

std::shared_ptr<Layer> rootOf(double w, double h, Color background) {
  auto root = Layer::make();
  root->setFrame({0, 0, w, h});
  root->backgroundColor = background;
  return root;
}

TEST(CairoRenderer, GeometryIsYUpAndFollowsAnimations) {
  auto root = rootOf(100, 80, {0, 0, 1, 1});
  auto box = Layer::make();
  box->setFrame({10, 10, 20, 20});  // bottom-left corner of the view
  box->backgroundColor = Color{1, 0, 0, 1};
  root->addSublayer(box);
  auto hidden = Layer::make();
  hidden->setFrame({0, 0, 100, 80});
  hidden->backgroundColor = Color{0, 1, 0, 1};
  hidden->hidden = true;
  root->addSublayer(hidden);
  box->addAnimation(Animation::basic("position.x", 20.0, 80.0, 10), "move", 5);

  const Picture still(*root, 0);
  EXPECT_EQ(still.at(20, 60), (std::array<int, 4>{255, 0, 0, 255}));  // 20 px above the bottom edge
  EXPECT_EQ(still.at(20, 20), (std::array<int, 4>{0, 0, 255, 255}));
  const Picture moving(*root, 10);  // half way: centre at x 50
  EXPECT_EQ(moving.at(50, 60), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(moving.at(20, 60), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(CairoRenderer, OpacityClipGradientAndBorder) {
  auto root = rootOf(100, 100, {0, 0, 0, 1});
  auto faint = Layer::make();
  faint->setFrame({0, 0, 50, 50});
  faint->opacity = 0.5;
  faint->masksToBounds = true;
  auto wide = Layer::make();
  wide->setFrame({0, 0, 100, 100});  // clipped to the parent's 50 x 50
  wide->backgroundColor = Color{1, 1, 1, 1};
  faint->addSublayer(wide);
  root->addSublayer(faint);

  auto sky = Layer::make();
  sky->setFrame({50, 0, 50, 100});
  sky->gradient = Gradient{Gradient::Type::axial, {{1, 0, 0, 1}, {0, 1, 0, 1}}, {0, 1}, {0.5, 1}, {0.5, 0}};
  root->addSublayer(sky);

  auto framed = Layer::make();
  framed->setFrame({0, 60, 40, 40});
  framed->borderColor = Color{1, 1, 0, 1};
  framed->borderWidth = 2;
  root->addSublayer(framed);

  const Picture p(*root, 0);
  EXPECT_NEAR(p.at(10, 90)[0], 128, 1);  // white at half opacity over black
  EXPECT_EQ(p.at(10, 40)[0], 0);        // outside the clip
  EXPECT_GT(p.at(75, 1)[0], 250);       // the first stop at the top
  EXPECT_GT(p.at(75, 98)[1], 250);      // the last at the bottom
  EXPECT_EQ(p.at(20, 0), (std::array<int, 4>{255, 255, 0, 255}));  // the border's top edge
  EXPECT_EQ(p.at(20, 20), (std::array<int, 4>{0, 0, 0, 255}));
}

std::string encodeWebP(int w, int h, uint32_t argb) {
  std::vector<uint8_t> bgra(static_cast<size_t>(w * h) * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = argb & 0xFF, bgra[i + 1] = (argb >> 8) & 0xFF, bgra[i + 2] = (argb >> 16) & 0xFF, bgra[i + 3] = argb >> 24;
  }
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessBGRA(bgra.data(), w, h, w * 4, &out);
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return bytes;
}

class ImageFiles : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("anim_images_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(ImageFiles, WebPAndPngDecodeAndOthersAreTold) {
  // Half-transparent red: premultiplied on the way in.
  const auto webp = loadImageFile(write("a.webp", encodeWebP(4, 3, 0x80FF0000)));
  ASSERT_TRUE(webp.has_value());
  EXPECT_EQ((*webp)->width, 4);
  EXPECT_EQ((*webp)->height, 3);
  EXPECT_EQ((*webp)->pixels[5], 0x80800000u);

  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 5, 2);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  const auto pngPath = (dir_ / "b.png").string();
  cairo_surface_write_to_png(s, pngPath.c_str());
  cairo_surface_destroy(s);
  const auto png = loadImageFile(pngPath);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ((*png)->width, 5);
  EXPECT_EQ((*png)->pixels[7], 0xFF00FF00u);

  EXPECT_EQ(loadImageFile((dir_ / "none.png").string()).error(), ImageLoadError::missing);
  EXPECT_EQ(loadImageFile(dir_.string()).error(), ImageLoadError::missing);
  const auto fifo = dir_ / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadImageFile(fifo.string()).error(), ImageLoadError::missing);  // no wait for a writer
  EXPECT_EQ(loadImageFile(write("c.png", "not a picture")).error(), ImageLoadError::noImage);
  EXPECT_EQ(loadImageFile(write("d.webp", encodeWebP(4, 3, 0xFF000000).substr(0, 20))).error(),
            ImageLoadError::noImage);
  std::string huge = "\x89PNG\r\n\x1a\n";
  for (int b : std::initializer_list<int>{0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 1, 0, 0, 0, 1, 0, 0, 8, 6, 0, 0, 0}) huge += static_cast<char>(b);
  EXPECT_EQ(loadImageFile(write("e.png", huge)).error(), ImageLoadError::noImage);  // 65536 x 65536
}

TEST_F(ImageFiles, ContentsKeepTheirAspectAndStayUpright) {
  auto image = std::make_shared<Image>();
  image->width = 2;
  image->height = 2;
  image->pixels = {0xFFFF0000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FF00u};  // red row over a green one
  auto root = rootOf(100, 50, {0, 0, 0, 1});
  auto art = Layer::make();
  art->setFrame({0, 0, 100, 50});
  art->contents = image;
  art->contentsGravity = ContentsGravity::resizeAspect;
  root->addSublayer(art);
  const Picture p(*root, 0);
  EXPECT_GT(p.at(50, 5)[0], 240);  // top half red
  EXPECT_GT(p.at(50, 45)[1], 240);  // bottom half green
  EXPECT_EQ(p.at(10, 25)[3], 255);
  EXPECT_EQ(p.at(10, 25)[0] + p.at(10, 25)[1], 0);  // 50 x 50 centred: the sides stay black
}

TEST(Text, WrapsAtTheMeasuringWidthAndCuts) {
  TextStyle style;
  style.size = 20;
  style.wraps = true;
  const std::string sentence = "Open the settings and choose another team for this screen.";
  const Size oneLine = measureText("Open", style, 1000);
  const Size wrapped = measureText(sentence, style, 200);
  EXPECT_GT(oneLine.height, 15);
  EXPECT_LE(wrapped.width, 200);
  EXPECT_GE(wrapped.height, 3 * oneLine.height);
  EXPECT_NEAR(measureText("", style, 200).height, oneLine.height, 0.5);
  style.wraps = false;
  const Size cut = measureText(sentence, style, 200);
  EXPECT_LE(cut.width, 200);
  EXPECT_NEAR(cut.height, oneLine.height, 0.5);
}

}  // namespace
}  // namespace platform::animation
