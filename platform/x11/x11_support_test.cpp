// The Xlib helpers and the connections against a private Xvfb: errors of vanished windows are
// trapped, property reads check type and format and convert Latin-1 text, a server that goes away
// leaves the process running, a stopped one is found silent and can be given up, opens and closes
// never wait on a silent server beyond their bound, an open whose connection breaks half-way fails,
// and XInput 2 is asked for and delivers raw events without libXi's set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/workspace/testing/xvfb_session.h"
#include "platform/x11/testing/x11_cut.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <stdlib.h>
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

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<workspace::testing::XvfbSession> startServer() {
  return workspace::testing::XvfbSession::start(false);
}

// Whether Xlib's global lock is free: setting an error handler takes it.
bool xlibFree() {
  auto set = std::async(std::launch::async, [] { XSetErrorHandler(XSetErrorHandler(nullptr)); });
  const bool done = set.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!done) std::thread([s = std::move(set)]() mutable { s.wait(); }).detach();
  return done;
}

// Once the process asked for it, a server that goes away breaks its connections without ending the
// process: each says so, and calls on it, from any thread, fail at once.
TEST(X11Connection, ServerThatGoesAway) {
  std::string why;
  auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  keepRunningWhenServersGo();
  auto openedA = openDisplay(session->display().c_str());
  auto openedB = openDisplay(session->display().c_str());
  ASSERT_TRUE(openedA && openedB);
  Display* a = *openedA;
  Display* b = *openedB;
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
      closeDisplay(d);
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
  auto xlibOpened = openDisplay(session->display().c_str());
  int screen = 0;
  auto xcbOpened = connect(session->display().c_str(), &screen);
  auto probe = ServerProbe::open(session->display().c_str());
  ASSERT_TRUE(xlibOpened && xcbOpened && probe);
  Display* xlib = *xlibOpened;
  xcb_connection_t* xcb = *xcbOpened;
  EXPECT_FALSE(probe->silent(10'000));  // a running server answers

  session->stopServer();
  EXPECT_TRUE(probe->silent(200));
  EXPECT_TRUE(probe->silent(200)) << "a second probe while the first answer is still owed";
  EXPECT_TRUE(ServerProbe::open(session->display().c_str())->silent(200)) << "a probe that must connect first";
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
  EXPECT_TRUE(connectionLost(xcb));
  EXPECT_FALSE(probe->silent(10'000)) << "a probe given up is not silent";
  closeDisplay(xlib);
  disconnect(xcb);
  probe.reset();

  // Connections opened afterwards are not given up with those.
  auto later = openDisplay(session->display().c_str());
  ASSERT_TRUE(later);
  XWindowAttributes attributes{};
  EXPECT_NE(XGetWindowAttributes(*later, DefaultRootWindow(*later), &attributes), 0);
  EXPECT_FALSE(connectionLost(*later));
  closeDisplay(*later);
}

// Opening waits for the server's answer to the connection: a stopped server fails it within its
// bound, as not responding, and giving the connections up ends the wait at once; neither leaves
// anything of Xlib held (an open that waited used to hold Xlib's global lock, and with it every other
// open and every error trap of the process). A name nobody serves fails at once as no display.
TEST(X11Connection, OpensAreBoundedAndCanBeGivenUp) {
  auto stopped = startServer();
  auto other = startServer();
  if (!stopped || !other) GTEST_SKIP() << "Xvfb could not start here";
  const std::string name = stopped->display();
  stopped->stopServer();

  struct Case {
    const char* what;
    std::function<std::expected<void, ConnectError>(std::chrono::milliseconds)> open;
  };
  const Case cases[] = {
      {"xlib",
       [&](std::chrono::milliseconds bound) -> std::expected<void, ConnectError> {
         auto d = openDisplay(name.c_str(), bound);
         if (!d) return std::unexpected(d.error());
         closeDisplay(*d);
         return {};
       }},
      {"xcb", [&](std::chrono::milliseconds bound) { return reach(name.c_str(), bound); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = Clock::now();
    auto bounded = c.open(std::chrono::milliseconds(300));
    EXPECT_LT(secondsSince(start), 3.0);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), ConnectError::notResponding);
    EXPECT_EQ(describe(bounded.error()), "display not responding");

    // Given up while it waits within a bound far away.
    auto waiting = std::async(std::launch::async, [&] { return c.open(std::chrono::minutes(5)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    start = Clock::now();
    abandonConnections();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(secondsSince(start), 3.0);
    const auto given = waiting.get();
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error(), ConnectError::notResponding);

    // Nothing of the wait holds the rest of the process.
    EXPECT_TRUE(xlibFree());
    auto fine = openDisplay(other->display().c_str());
    ASSERT_TRUE(fine);
    closeDisplay(*fine);
  }

  // Nobody serving the name, or no name at all.
  const char* saved = ::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  for (const char* nobody : {":4711", static_cast<const char*>(nullptr)}) {
    const auto start = Clock::now();
    auto d = openDisplay(nobody);
    ASSERT_FALSE(d) << (nobody ? nobody : "$DISPLAY unset");
    EXPECT_EQ(d.error(), ConnectError::noDisplay);
    EXPECT_EQ(describe(d.error()), "no display");
    auto c = reach(nobody);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ConnectError::noDisplay);
    EXPECT_LT(secondsSince(start), 3.0);
  }
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

// Closing a connection waits for the server to take what was sent: a stopped server makes the
// close give up within its bound, and with it every connection to that server, so that the closes
// after it do not wait too.
TEST(X11Connection, ClosesDoNotWaitOnASilentServer) {
  auto session = startServer();
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  keepRunningWhenServersGo();
  auto a = openDisplay(session->display().c_str());
  auto b = openDisplay(session->display().c_str());
  auto c = connect(session->display().c_str(), nullptr);
  ASSERT_TRUE(a && b && c);
  XMapWindow(*a, XCreateSimpleWindow(*a, DefaultRootWindow(*a), 0, 0, 10, 10, 0, 0, 0));
  session->stopServer();
  auto start = Clock::now();
  auto closed = std::async(std::launch::async, [&] { closeDisplay(*a); });
  const bool returned = closed.wait_for(std::chrono::milliseconds(kAnswerBound) + std::chrono::seconds(10)) ==
                        std::future_status::ready;
  if (!returned) session->continueServer();
  ASSERT_TRUE(returned) << "the close waits on the stopped server";
  EXPECT_LT(secondsSince(start), std::chrono::duration<double>(kAnswerBound).count() + 5.0);
  EXPECT_TRUE(connectionLost(*b));
  EXPECT_TRUE(connectionLost(*c));
  start = Clock::now();
  closeDisplay(*b);
  disconnect(*c);
  EXPECT_LT(secondsSince(start), 1.0);
}

// The server goes away in the middle of an open, after each thing the open sends: the open fails
// and the process goes on (Xlib would end it once its own first requests met the broken connection),
// with nothing of the broken open held.
TEST(X11Connection, AnOpenThatBreaksHalfWayFails) {
  auto session = startServer();
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  keepRunningWhenServersGo();
  const char* name = session->display().c_str();
  for (const bool xlib : {true, false}) {
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE((xlib ? "xlib, cut after send " : "xcb, cut after send ") + std::to_string(n));
      testing::cutAfterSend(n, &testing::shutDown);
      bool opened = false;
      bool reached = false;
      if (xlib) {
        auto d = openDisplay(name);
        reached = testing::sendsSeen() >= n;
        opened = d.has_value();
        if (d) closeDisplay(*d);
      } else {
        auto c = connect(name, nullptr);
        reached = testing::sendsSeen() >= n;
        opened = c.has_value();
        if (c) disconnect(*c);
      }
      testing::cutAfterSend(0, nullptr);
      if (!reached) {
        EXPECT_TRUE(opened) << "an open that was not cut";
        break;
      }
      if (xlib) {
        EXPECT_FALSE(opened) << "cut inside the open";
      }
      ASSERT_LT(n, 50);
    }
    EXPECT_GT(n, 1);
  }
  EXPECT_TRUE(xlibFree());
  auto fine = openDisplay(name);
  ASSERT_TRUE(fine);
  closeDisplay(*fine);
}

// XInput 2, asked for through xcb: a raw button press reaches the connection as a cookie whose data
// tells the button; the server's going after any question of the set-up leaves it failed, never the
// process.
TEST(X11Connection, RawEventsWithoutLibXi) {
  auto session = startServer();
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  keepRunningWhenServersGo();
  auto d = openDisplay(session->display().c_str());
  ASSERT_TRUE(d);
  const auto opcode = xinput2Opcode(*d, 1);
  ASSERT_TRUE(opcode);
  ASSERT_TRUE(selectRawEvents(*d, *opcode, {XI_RawButtonPress, XI_RawButtonRelease}));
  session->buttonDown(3);
  session->buttonUp(3);
  std::vector<std::pair<int, int>> seen;  // type, button
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (seen.size() < 2 && Clock::now() < deadline) {
    while (XPending(*d) > 0) {
      XEvent e;
      XNextEvent(*d, &e);
      if (e.type != GenericEvent || e.xcookie.extension != *opcode || !XGetEventData(*d, &e.xcookie)) continue;
      seen.emplace_back(e.xcookie.evtype, static_cast<XIRawEvent*>(e.xcookie.data)->detail);
      XFreeEventData(*d, &e.xcookie);
    }
    pollfd p{ConnectionNumber(*d), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{XI_RawButtonPress, 3}, {XI_RawButtonRelease, 3}}));
  closeDisplay(*d);

  for (int n = 1;; ++n) {
    SCOPED_TRACE("cut after send " + std::to_string(n));
    auto c = openDisplay(session->display().c_str());
    ASSERT_TRUE(c);
    testing::cutAfterSend(n, &testing::shutDown);
    const auto op = xinput2Opcode(*c);
    const bool set = op && selectRawEvents(*c, *op, {XI_RawButtonPress});
    const bool reached = testing::sendsSeen() >= n;
    testing::cutAfterSend(0, nullptr);
    EXPECT_EQ(connectionLost(*c), reached);
    closeDisplay(*c);
    if (!reached) {
      EXPECT_TRUE(set);
      break;
    }
    ASSERT_LT(n, 20);
  }
}

}  // namespace
}  // namespace platform::x11
