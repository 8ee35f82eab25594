// The Xlib helpers against a private Xvfb: errors of vanished windows are trapped, property reads
// check type and format and convert Latin-1 text, a server that goes away leaves the process, and a
// stopped one is found silent and can be given up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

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
  EXPECT_FALSE(windowClass(d_, gone));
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

  EXPECT_FALSE(windowClass(d_, w_));  // none set
  XClassHint hint{const_cast<char*>("tal-test"), const_cast<char*>("TalTest")};
  XSetClassHint(d_, w_, &hint);
  EXPECT_EQ(windowClass(d_, w_), "TalTest");  // the class half, not the instance's name
  EXPECT_FALSE(trap.caught());
}

// Once the process asked for it, a server that goes away breaks its connections without ending the
// process: each says so, and calls on it, from any thread, fail at once.
TEST(X11Connection, ServerThatGoesAway) {
  std::string why;
  auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  keepRunningWhenServersGo();
  Display* a = openDisplay(session->display().c_str());
  Display* b = openDisplay(session->display().c_str());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(connectionLost(a));
  session->killServer();
  // Met on one thread (a stream's worker), then used and closed on another (its owner) while the
  // first still runs.
  std::promise<void> met, release;
  std::thread worker([&, a, b] {
    XSync(a, False);
    XSync(b, False);
    met.set_value();
    release.get_future().wait();
  });
  met.get_future().wait();
  struct Seen {
    bool lost = false;
    int pending = -1;
    Status attributes = 1;
  };
  auto seen = std::make_shared<std::promise<std::vector<Seen>>>();
  auto result = seen->get_future();
  std::thread([a, b, seen] {
    std::vector<Seen> out;
    for (Display* d : {a, b}) {
      XWindowAttributes attributes{};
      out.push_back({connectionLost(d), XPending(d), XGetWindowAttributes(d, DefaultRootWindow(d), &attributes)});
      XCloseDisplay(d);
    }
    seen->set_value(out);
  }).detach();  // left behind, and the test failed, should a call wait for ever
  const auto status = result.wait_for(std::chrono::seconds(10));
  release.set_value();
  worker.join();
  ASSERT_EQ(status, std::future_status::ready) << "a call waits for ever";
  for (const Seen& s : result.get()) {
    EXPECT_TRUE(s.lost);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.attributes, 0);
  }
}

// A stopped server answers nothing, and every call waiting on it would wait for ever: the probe
// finds it silent within its bound, and once its connections are given up the waiting calls, on
// Xlib's connections and on xcb's alike, return failed and later ones fail at once.
TEST(X11Connection, StoppedServerIsFoundSilentAndGivenUp) {
  std::string why;
  auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  Display* xlib = openDisplay(session->display().c_str());
  int screen = 0;
  xcb_connection_t* xcb = connect(session->display().c_str(), &screen);
  auto probe = ServerProbe::open(session->display().c_str());
  ASSERT_TRUE(xlib && probe);
  ASSERT_FALSE(xcb_connection_has_error(xcb));
  EXPECT_FALSE(probe->silent(10'000));  // a running server answers

  session->stopServer();
  EXPECT_TRUE(probe->silent(200));
  EXPECT_TRUE(probe->silent(200)) << "a second probe while the first answer is still owed";
  EXPECT_FALSE(connectionLost(xlib));
  // One thread waits in Xlib, one in xcb, as a stream's worker and a window list's reader would.
  auto xlibDone = std::async(std::launch::async, [xlib] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(xlib, DefaultRootWindow(xlib), &attributes);
  });
  auto xcbDone = std::async(std::launch::async, [xcb] {
    xcb_generic_error_t* error = nullptr;
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), &error);
    const bool answered = reply != nullptr;
    std::free(reply);
    std::free(error);
    return answered;
  });
  EXPECT_EQ(xlibDone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  abandonConnections();
  const bool returned = xlibDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        xcbDone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  session->continueServer();  // the calls are then answered, should they still wait
  ASSERT_TRUE(returned) << "a call waits on the stopped server";
  EXPECT_EQ(xlibDone.get(), 0);
  EXPECT_FALSE(xcbDone.get());
  EXPECT_TRUE(connectionLost(xlib));
  EXPECT_TRUE(xcb_connection_has_error(xcb));
  EXPECT_FALSE(probe->silent(10'000)) << "a probe given up is not silent";
  XCloseDisplay(xlib);
  disconnect(xcb);
  probe.reset();

  // Connections opened afterwards are not given up with those.
  Display* later = openDisplay(session->display().c_str());
  ASSERT_NE(later, nullptr);
  XWindowAttributes attributes{};
  EXPECT_NE(XGetWindowAttributes(later, DefaultRootWindow(later), &attributes), 0);
  EXPECT_FALSE(connectionLost(later));
  XCloseDisplay(later);
}

}  // namespace
}  // namespace platform::x11
