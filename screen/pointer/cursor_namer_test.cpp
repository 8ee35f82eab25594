#include "screen/pointer/cursor_namer.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/cursor/sim_cursor_source.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace tal::screen {
namespace {

using platform::cursor::HotSpot;
using platform::cursor::Image;
using platform::cursor::SimCursor;
using platform::cursor::SimCursorSource;
using platform::cursor::SystemCursor;

Image solid(uint32_t argb) { return Image{2, 2, {argb, argb, argb, argb}}; }

// Nine distinct system cursors, except that the closed hand looks exactly like the open one.
void scriptSystemCursors(SimCursorSource& source) {
  uint32_t colour = 0xff000001;
  double hot = 1;
  for (const auto& [name, which] : CursorNamer::named) {
    source.setSystem(which, SimCursor{{hot, hot}, solid(colour)});
    colour += 1;
    hot += 1;
  }
  source.setSystem(SystemCursor::closedHand, SimCursor{{4, 4}, solid(0xff000004)});
  // The arrow's hot spot is the corner.
  source.setSystem(SystemCursor::arrow, SimCursor{{0, 0}, solid(0xff000001)});
}

TEST(CursorNamer, DigestIsOverBigEndianSizeAndPixels) {
  EXPECT_EQ(CursorNamer::digest(Image{1, 1, {0xff000000}}),
            "6d6addd14c78c92f41037e906f6fb4bf3bc5fbcb0646d5aee433f748ac3f2810");
  EXPECT_EQ(CursorNamer::digest(Image{2, 1, {0x80102030, 0x00000001}}),
            "40d9331651cb7c88d547b7a74a557dfa54f93ef9db53ecd9b24c9f3389cfd705");
}

TEST(CursorNamer, Names) {
  SimCursorSource source;
  scriptSystemCursors(source);
  CursorNamer namer(source);
  struct Case {
    const char* what;
    std::optional<SimCursor> current;
    std::optional<std::string> name;
    bool readsImage;
  };
  const Case cases[] = {
      {"arrow", SimCursor{{0, 0}, solid(0xff000001)}, "arrow", true},
      {"hot spot -0 is the arrow's", SimCursor{{-0.0, 0}, solid(0xff000001)}, "arrow", true},
      {"text", SimCursor{{2, 2}, solid(0xff000002)}, "ibeam", true},
      {"link hand", SimCursor{{3, 3}, solid(0xff000003)}, "pointing-hand", true},
      {"not allowed", SimCursor{{9, 9}, solid(0xff000009)}, "not-allowed", true},
      {"equal fingerprints name the earlier entry", SimCursor{{4, 4}, solid(0xff000004)}, "open-hand", true},
      {"a hot spot no system cursor has", SimCursor{{17, 3}, solid(0xff000001)}, "other", false},
      {"the arrow's hot spot, another image", SimCursor{{0, 0}, solid(0xffabcdef)}, "other", true},
      {"the arrow's image, another catalogued hot spot", SimCursor{{2, 2}, solid(0xff000001)}, "other", true},
      {"a catalogued hot spot without image", SimCursor{{0, 0}, std::nullopt}, std::nullopt, true},
      {"no cursor", std::nullopt, std::nullopt, false},
  };
  ASSERT_EQ(namer.current(), std::nullopt);  // builds the catalogue, then finds no cursor
  for (const auto& c : cases) {
    source.setCurrent(c.current);
    const size_t reads = source.imageReads();
    EXPECT_EQ(namer.current(), c.name) << c.what;
    EXPECT_EQ(source.imageReads() - reads, c.readsImage ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(source.systemLoads(), CursorNamer::named.size()) << "the catalogue is built once";
}

TEST(CursorNamer, FailedBuildIsRetried) {
  SimCursorSource source;
  scriptSystemCursors(source);
  source.setSystem(SystemCursor::resizeUpDown, std::nullopt);
  source.setCurrent(SimCursor{{0, 0}, solid(0xff000001)});
  CursorNamer namer(source);
  EXPECT_EQ(namer.current(), std::nullopt);
  EXPECT_EQ(namer.current(), std::nullopt);
  // A system cursor without image data abandons the build just the same.
  source.setSystem(SystemCursor::resizeUpDown, SimCursor{{8, 8}, std::nullopt});
  EXPECT_EQ(namer.current(), std::nullopt);
  const size_t loads = source.systemLoads();
  source.setSystem(SystemCursor::resizeUpDown, SimCursor{{8, 8}, solid(0xff000008)});
  EXPECT_EQ(namer.current(), "arrow");
  EXPECT_EQ(source.systemLoads() - loads, CursorNamer::named.size());
  EXPECT_EQ(namer.current(), "arrow");
  EXPECT_EQ(source.systemLoads() - loads, CursorNamer::named.size());
}

TEST(CursorNamer, ConcurrentLookupsBuildOnce) {
  SimCursorSource source;
  scriptSystemCursors(source);
  source.setCurrent(SimCursor{{2, 2}, solid(0xff000002)});
  CursorNamer namer(source);
  std::optional<std::string> a, b;
  std::thread t1([&] { a = namer.current(); });
  std::thread t2([&] { b = namer.current(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "ibeam");
  EXPECT_EQ(b, "ibeam");
  EXPECT_EQ(source.systemLoads(), CursorNamer::named.size());
}

TEST(CursorNamerX11, ThemeCursorsOverAWindowAndTheBareRoot) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  auto source = platform::cursor::X11CursorSource::open(session->display().c_str());
  ASSERT_NE(source, nullptr);
  // Every catalogue cursor is in the theme.
  for (const auto& [name, which] : CursorNamer::named) EXPECT_NE(source->system(which), nullptr) << name;
  CursorNamer namer(*source);

  session->movePointer(700, 500);
  EXPECT_TRUE(platform::workspace::testing::eventually([&] { return namer.current() == "other"; }))
      << "the bare root: " << namer.current().value_or("(none)");

  session->spawn(TAL_X11_TEST_CLIENT, {"TalCursor", "--geometry", "200x100+10+10", "--cursor", "text"});
  session->spawn(TAL_X11_TEST_CLIENT, {"TalCursor", "--geometry", "200x100+300+10", "--cursor", "pointer"});
  session->movePointer(50, 50);
  EXPECT_TRUE(platform::workspace::testing::eventually([&] { return namer.current() == "ibeam"; }))
      << namer.current().value_or("(none)");
  session->movePointer(350, 50);
  EXPECT_TRUE(platform::workspace::testing::eventually([&] { return namer.current() == "pointing-hand"; }))
      << namer.current().value_or("(none)");
}

}  // namespace
}  // namespace tal::screen
