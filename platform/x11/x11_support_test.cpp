// The Xlib helpers against a private Xvfb: errors of vanished windows are trapped, and property
// reads check type and format and convert Latin-1 text.
#include <gtest/gtest.h>

#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>

namespace platform::x11 {
namespace {

class X11Support : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = workspace::testing::XvfbSession::start(false);
    if (!session_) GTEST_SKIP() << "Xvfb could not start here";
    d_ = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(d_, nullptr);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  void set(Atom property, Atom type, int format, const void* data, int count) {
    XChangeProperty(d_, w_, property, type, format, PropModeReplace, static_cast<const unsigned char*>(data), count);
    XSync(d_, False);
  }

  std::unique_ptr<workspace::testing::XvfbSession> session_;
  Display* d_ = nullptr;
  Window w_ = 0;
};

TEST_F(X11Support, TrapsErrorsOfVanishedWindows) {
  const Window gone = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d_, gone);
  XSync(d_, False);
  XErrorTrap trap(d_);
  XWindowAttributes a{};
  EXPECT_FALSE(XGetWindowAttributes(d_, gone, &a));
  EXPECT_TRUE(trap.caught());
  trap.clear();
  EXPECT_FALSE(trap.caught());
  EXPECT_TRUE(XGetWindowAttributes(d_, w_, &a));
  EXPECT_FALSE(trap.caught());
  // A request without a reply reports its error once the server has answered.
  XMapWindow(d_, gone);
  XSync(d_, False);
  EXPECT_TRUE(trap.caught());
  EXPECT_TRUE(longs(d_, gone, XA_WM_NAME, XA_CARDINAL).empty());
  EXPECT_FALSE(text(d_, gone, XA_WM_NAME, XA_STRING));
}

TEST_F(X11Support, PropertyReads) {
  const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
  const Atom prop = XInternAtom(d_, "TAL_TEST", False);
  const XErrorTrap trap(d_);

  const long values[] = {7, 0xFFFFFFFF};
  set(prop, XA_CARDINAL, 32, values, 2);
  EXPECT_EQ(longs(d_, w_, prop, XA_CARDINAL), (std::vector<unsigned long>{7, 0xFFFFFFFF}));
  EXPECT_TRUE(longs(d_, w_, prop, XA_ATOM).empty());  // another type
  EXPECT_FALSE(text(d_, w_, prop, utf8));             // not text

  const char latin1[] =
      "Gr\xfc\xdf"
      "e";
  set(prop, XA_STRING, 8, latin1, 5);
  EXPECT_EQ(text(d_, w_, prop, utf8), "Grüße");
  const std::string utf = "Grüße ✓";
  set(prop, utf8, 8, utf.data(), static_cast<int>(utf.size()));
  EXPECT_EQ(text(d_, w_, prop, utf8), utf);
  set(prop, utf8, 8, "", 0);
  EXPECT_EQ(text(d_, w_, prop, utf8), "");  // present and empty is not absent
  XDeleteProperty(d_, w_, prop);
  EXPECT_FALSE(text(d_, w_, prop, utf8));
  EXPECT_TRUE(longs(d_, w_, prop, XA_CARDINAL).empty());
  EXPECT_FALSE(trap.caught());
}

}  // namespace
}  // namespace platform::x11
