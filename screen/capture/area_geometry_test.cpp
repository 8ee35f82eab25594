#include "screen/capture/area_geometry.h"

#include <gtest/gtest.h>

#include "platform/display/sim_display_server.h"

namespace tal::screen {
namespace {

TEST(AreaGeometryParse, Table) {
  struct Case {
    const char* text;
    std::optional<AreaRequest> request;
    const char* code;  // when it fails
  };
  const Case cases[] = {
      {"1:100,50,400,300", AreaRequest{1, Rect{100, 50, 400, 300}}, nullptr},
      {"1: 100 , 50,400,300 ", AreaRequest{1, Rect{100, 50, 400, 300}}, nullptr},
      {"1:\t100,\xC2\xA0"
       "50,400,300\xE2\x80\x83",
       AreaRequest{1, Rect{100, 50, 400, 300}}, nullptr},
      {"2:-1920,0,800,600", AreaRequest{2, Rect{-1920, 0, 800, 600}}, nullptr},
      {"+3:1e2,0,1e2,12.5", AreaRequest{3, Rect{100, 0, 100, 12.5}}, nullptr},
      {"-0:0,0,100,100", AreaRequest{0, Rect{0, 0, 100, 100}}, nullptr},
      {"4294967295:0,0,100,100", AreaRequest{4294967295u, Rect{0, 0, 100, 100}}, nullptr},
      {" 1:0,0,100,100", std::nullopt, "malformed"},
      {"1 :0,0,100,100", std::nullopt, "malformed"},
      {":0,0,100,100", std::nullopt, "malformed"},
      {"1:0,0,100", std::nullopt, "malformed"},
      {"1:0,0,100,100,5", std::nullopt, "malformed"},
      {"1:2:0,0,100,100", std::nullopt, "malformed"},
      {"1:0,0,100,", std::nullopt, "malformed"},
      {"x:0,0,100,100", std::nullopt, "malformed"},
      {"-1:0,0,100,100", std::nullopt, "malformed"},
      {"+-1:0,0,100,100", std::nullopt, "malformed"},
      {"4294967296:0,0,100,100", std::nullopt, "malformed"},
      {"1:0,0,inf,100", std::nullopt, "malformed"},
      {"1:0,nan,100,100", std::nullopt, "malformed"},
      {"1:12px,0,100,100", std::nullopt, "malformed"},
      {"1:0,0,1e400,100", std::nullopt, "malformed"},
      {"1:1e-400,0,100,100", AreaRequest{1, Rect{0, 0, 100, 100}}, nullptr},  // underflows to 0
      {"1:0,0,1e-400,100", std::nullopt, "empty"},
      {"", std::nullopt, "malformed"},
      {"1:0,0,0,100", std::nullopt, "empty"},
      {"1:0,0,100,-5", std::nullopt, "empty"},
  };
  for (const auto& c : cases) {
    const auto r = AreaGeometry::parse(c.text);
    if (c.request) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.request) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().code(), c.code) << c.text;
    }
  }
  EXPECT_EQ(AreaGeometry::parse("1:0,0,100").error().description(),
            "--area takes <displayID>:<x>,<y>,<w>,<h> in global points (got '1:0,0,100')");
  EXPECT_EQ(AreaGeometry::parse("1:0,0,0,1").error().description(), "--area width and height must be positive");
}

TEST(AreaGeometryResolve, Table) {
  struct Case {
    Rect request;
    Rect display;
    double scale;
    Rect global;
    PixelSize output;
    bool adjusted;
  };
  const Case cases[] = {
      {{100.3, 50.7, 400.2, 300.1}, {0, 0, 1440, 900}, 2, {100, 50, 401, 301}, {802, 602}, false},
      {{10, 10, 101, 51}, {0, 0, 1920, 1080}, 1, {10, 10, 102, 52}, {102, 52}, false},
      {{1819, 0, 101, 50}, {0, 0, 1920, 1080}, 1, {1818, 0, 102, 50}, {102, 50}, false},
      {{0, 0, 1920, 1079}, {0, 0, 1920, 1079}, 1, {0, 0, 1920, 1078}, {1920, 1078}, false},
      {{1400, 800, 200, 200}, {0, 0, 1440, 900}, 2, {1400, 800, 40, 100}, {80, 200}, true},
      {{-1000.5, 100.2, 300, 200}, {-1920, 0, 1920, 1080}, 1, {-1001, 100, 302, 202}, {302, 202}, true},
      {{0, 0, 101, 100}, {0, 0, 1920, 1080}, 1.5, {0, 0, 101, 100}, {152, 150}, false},
      {{5, 5, 15.5, 40}, {0, 0, 1920, 1080}, 1, {5, 5, 16, 40}, {16, 40}, false},
      {{100.0005, 50, 400, 300}, {0, 0, 1440, 900}, 2, {100, 50, 400, 300}, {800, 600}, false},
  };
  for (const auto& c : cases) {
    const auto r = AreaGeometry::resolve(AreaRequest{7, c.request}, c.display, c.scale);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->globalRect, c.global) << c.request.x;
    EXPECT_EQ(r->output, c.output) << c.request.x;
    EXPECT_EQ(r->adjusted, c.adjusted) << c.request.x;
    EXPECT_EQ(r->displayID, 7u);
    EXPECT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->sourceRect,
              (Rect{c.global.x - c.display.x, c.global.y - c.display.y, c.global.width, c.global.height}));
  }
  const auto negative =
      AreaGeometry::resolve(AreaRequest{2, Rect{-1000.5, 100.2, 300, 200}}, Rect{-1920, 0, 1920, 1080}, 1);
  EXPECT_EQ(negative->sourceRect, (Rect{919, 100, 302, 202}));
}

TEST(AreaGeometryResolve, Failures) {
  const auto tooSmall = AreaGeometry::resolve(AreaRequest{1, Rect{0, 0, 10, 10}}, Rect{0, 0, 1920, 1080}, 1);
  ASSERT_FALSE(tooSmall);
  EXPECT_EQ(tooSmall.error().code(), "too-small");
  EXPECT_EQ(tooSmall.error().description(), "the area is 10x10 pt on its display; the minimum is 16x16 pt");

  for (const Rect r : {Rect{2000, 0, 100, 100}, Rect{1440, 0, 100, 100}}) {
    const auto off = AreaGeometry::resolve(AreaRequest{3, r}, Rect{0, 0, 1440, 900}, 2);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code(), "off-display");
    EXPECT_EQ(off.error().description(), "the area does not overlap display 3");
  }
  const auto empty = AreaGeometry::resolve(AreaRequest{3, Rect{0, 0, 0, 10}}, Rect{0, 0, 1440, 900}, 2);
  EXPECT_EQ(empty.error().code(), "empty");

  const std::vector<DisplayDescriptor> displays{{1, Rect{0, 0, 1440, 900}, 2.0}};
  const auto missing = AreaGeometry::resolve(AreaRequest{7, Rect{0, 0, 100, 100}}, displays);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "display-not-found");
  EXPECT_EQ(missing.error().description(), "display 7 is not connected");
  EXPECT_TRUE(AreaGeometry::resolve(AreaRequest{1, Rect{0, 0, 100, 100}}, displays));
}

TEST(AreaGeometryResolve, AgainstTheLiveDisplayList) {
  platform::display::SimDisplayServer server;
  server.plug(platform::display::SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  server.plug(platform::display::SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
  const auto request = *AreaGeometry::parse("2:1500,100,640,360");
  const auto r = AreaGeometry::resolve(request, WindowServer::onlineDisplays(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sourceRect, (Rect{60, 100, 640, 360}));
  EXPECT_EQ(r->output, (PixelSize{640, 360}));

  // The display is unplugged before the take starts.
  server.unplug(2);
  EXPECT_EQ(AreaGeometry::resolve(request, WindowServer::onlineDisplays(server)).error().code(), "display-not-found");
  // The window server cannot be asked: no display is known.
  server.setQueriesFail(true);
  EXPECT_EQ(
      AreaGeometry::resolve(*AreaGeometry::parse("1:0,0,100,100"), WindowServer::onlineDisplays(server)).error().code(),
      "display-not-found");
}

}  // namespace
}  // namespace tal::screen
