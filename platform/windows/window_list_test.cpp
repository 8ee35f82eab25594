// The window list: typed reads of a record, the scripted desktop, and the X11 backend against a
// private Xvfb with openbox and the X test client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/windows/sim_window_list.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_suite.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xlib.h>

namespace platform::windows {
namespace {

TEST(WindowRecord, TypedReadsGiveNothingForMissingKeysAndOtherTypes) {
  const Record r{{"n", 3}, {"t", "text"}, {"b", true}, {"r", boundsRecord(1, 2, 3, 4)}};
  EXPECT_EQ(numberAt(r, "n"), 3.0);
  EXPECT_FALSE(numberAt(r, "t"));
  EXPECT_FALSE(numberAt(r, "b"));  // a boolean is not a number
  EXPECT_FALSE(numberAt(r, "missing"));
  EXPECT_EQ(textAt(r, "t"), "text");
  EXPECT_FALSE(textAt(r, "n"));
  EXPECT_EQ(booleanAt(r, "b"), true);
  EXPECT_FALSE(booleanAt(r, "n"));
  ASSERT_NE(recordAt(r, "r"), nullptr);
  EXPECT_EQ(recordAt(r, "n"), nullptr);
  EXPECT_EQ(rectangle(*recordAt(r, "r")), (Bounds{1, 2, 3, 4}));
}

TEST(WindowRecord, IntegersMustBeWholeAndInRange) {
  struct Case {
    Value value;
    std::optional<uint32_t> u32;
    std::optional<int32_t> i32;
  };
  const Case cases[] = {
      {Value(7), 7u, 7},
      {Value(0), 0u, 0},
      {Value(-1), std::nullopt, -1},
      {Value(4294967295.0), 4294967295u, std::nullopt},
      {Value(4294967296.0), std::nullopt, std::nullopt},
      {Value(2147483648.0), 2147483648u, std::nullopt},
      {Value(-2147483648.0), std::nullopt, std::numeric_limits<int32_t>::min()},
      {Value(2.5), std::nullopt, std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt},
      {Value("7"), std::nullopt, std::nullopt},
      {Value(true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Record r{{"k", c.value}};
    EXPECT_EQ(uint32At(r, "k"), c.u32);
    EXPECT_EQ(int32At(r, "k"), c.i32);
  }
  EXPECT_EQ(int64At(Record{{"k", 9.2233720368547758e18}}, "k"), std::nullopt);  // 2^63
  EXPECT_EQ(int64At(Record{{"k", -9.2233720368547758e18}}, "k"), std::numeric_limits<int64_t>::min());
}

TEST(WindowRecord, BoundsNeedFourFiniteNumbers) {
  struct Case {
    const char* what;
    Record bounds;
    bool readable;
  };
  const Case cases[] = {
      {"complete", boundsRecord(-5, 0.5, 100, 0), true},
      {"no height", Record{{"X", 0}, {"Y", 0}, {"Width", 10}}, false},
      {"width as text", Record{{"X", 0}, {"Y", 0}, {"Width", "10"}, {"Height", 10}}, false},
      {"infinite x", boundsRecord(std::numeric_limits<double>::infinity(), 0, 1, 1), false},
      {"not a number", boundsRecord(0, std::numeric_limits<double>::quiet_NaN(), 1, 1), false},
      {"lower-case keys", Record{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rectangle(c.bounds).has_value(), c.readable) << c.what;
}

std::vector<WindowID> numbers(const std::optional<std::vector<Record>>& list) {
  std::vector<WindowID> out;
  if (!list) return out;
  for (const auto& r : *list) {
    if (const auto n = numberAt(r, kWindowNumber)) out.push_back(static_cast<WindowID>(*n));
  }
  return out;
}

TEST(SimWindowList, AScriptedDesktop) {
  SimWindowList desk;
  const auto wallpaper = desk.open(SimWindow{.pid = 1, .owner = "Wallpaper", .desktopElement = true});
  const auto a = desk.open(SimWindow{.pid = 10, .owner = "Editor", .title = "a.txt", .bounds = {0, 0, 400, 300}});
  const auto b = desk.open(SimWindow{.pid = 11, .owner = "Viewer", .bounds = {50, 50, 200, 200}, .alpha = 0.5});

  EXPECT_EQ(numbers(desk.list({})), (std::vector<WindowID>{b, a}));  // front to back, no desktop
  EXPECT_EQ(numbers(desk.list({Scope::all, false})), (std::vector<WindowID>{b, a, wallpaper}));

  desk.raise(a);
  desk.move(b, 70, 80);
  desk.resize(b, 20, 30);
  desk.setTitle(b, "b.png");
  EXPECT_EQ(numbers(desk.list({})), (std::vector<WindowID>{a, b}));
  const auto rb = desk.window(b);
  ASSERT_TRUE(rb && rb->size() == 1);
  const Record& r = rb->front();
  EXPECT_EQ(rectangle(*recordAt(r, kWindowBounds)), (Bounds{70, 80, 20, 30}));
  EXPECT_EQ(textAt(r, kWindowName), "b.png");
  EXPECT_EQ(numberAt(r, kWindowAlpha), 0.5);
  EXPECT_EQ(numberAt(r, kWindowOwnerPID), 11.0);
  EXPECT_EQ(booleanAt(r, kWindowIsOnscreen), true);
  EXPECT_FALSE(numberAt(desk.window(a)->front(), kWindowAlpha));  // never set: left out

  desk.unmap(b);
  EXPECT_EQ(numbers(desk.list({})), (std::vector<WindowID>{a}));
  EXPECT_EQ(numbers(desk.list({Scope::all})), (std::vector<WindowID>{a, b}));
  EXPECT_EQ(booleanAt(desk.window(b)->front(), kWindowIsOnscreen), false);
  desk.close(b);
  EXPECT_EQ(desk.window(b), std::vector<Record>{});

  desk.insertRecord(Record{{std::string(kWindowNumber), "7"}});
  EXPECT_EQ(desk.list({})->size(), 2u);  // listed as it stands
  desk.setFailing(true);
  EXPECT_FALSE(desk.list({}));
  EXPECT_FALSE(desk.window(a));
}

// --- X11 -----------------------------------------------------------------------------------------

using workspace::testing::eventually;

// One Xvfb with openbox for every X11 case of this file: starting one takes a while.
class X11WindowListTest : public platform::workspace::testing::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    list_ = X11WindowList::open(session_->display().c_str());
    ASSERT_TRUE(list_);
  }
  void TearDown() override {
    for (pid_t p : clients_) session_->kill(p);
  }

  pid_t client(const std::vector<std::string>& args) {
    const pid_t p = session_->spawnWithInput(TAL_X11_TEST_CLIENT, args);
    clients_.push_back(p);
    return p;
  }

  // The record of the on-screen (or any) window of a process, if listed.
  std::optional<Record> of(pid_t pid, Scope scope = Scope::onScreen) const {
    const auto all = list_->list({scope});
    if (!all) return std::nullopt;
    for (const auto& r : *all) {
      if (numberAt(r, kWindowOwnerPID) == static_cast<double>(pid)) return r;
    }
    return std::nullopt;
  }

  // One key of that window's record, read from one list.
  std::optional<double> numberOf(pid_t pid, std::string_view key) const {
    const auto r = of(pid);
    return r ? numberAt(*r, key) : std::nullopt;
  }
  std::optional<std::string> textOf(pid_t pid, std::string_view key) const {
    const auto r = of(pid);
    return r ? textAt(*r, key) : std::nullopt;
  }

  std::vector<pid_t> order(const std::vector<pid_t>& pids) const {
    std::vector<pid_t> out;
    for (const auto& r : list_->list({}).value_or(std::vector<Record>{})) {
      const auto p = numberAt(r, kWindowOwnerPID);
      if (p && std::find(pids.begin(), pids.end(), static_cast<pid_t>(*p)) != pids.end()) {
        out.push_back(static_cast<pid_t>(*p));
      }
    }
    return out;
  }

  std::optional<Bounds> boundsOf(pid_t pid) const {
    const auto r = of(pid);
    if (!r || !recordAt(*r, kWindowBounds)) return std::nullopt;
    return rectangle(*recordAt(*r, kWindowBounds));
  }

  std::unique_ptr<X11WindowList> list_;
  std::vector<pid_t> clients_;
};


TEST_F(X11WindowListTest, DescribesAClientWindow) {
  const pid_t p = client({"Described", "--title", "Grüße", "--opacity", "0.5", "--geometry", "300x200+40+60"});
  ASSERT_TRUE(session_->waitForManagedClient(p));
  ASSERT_TRUE(eventually([&] { return boundsOf(p) == Bounds{40, 60, 300, 200}; }));
  const auto described = of(p);
  ASSERT_TRUE(described);
  const Record& r = *described;
  EXPECT_EQ(textAt(r, kWindowName), "Grüße");
  EXPECT_EQ(textAt(r, kWindowOwnerName), "x11_test_client");
  EXPECT_NEAR(*numberAt(r, kWindowAlpha), 0.5, 1e-6);
  EXPECT_EQ(numberAt(r, kWindowLayer), 0.0);
  EXPECT_EQ(booleanAt(r, kWindowIsOnscreen), true);

  // The same record through window(id); the frame openbox wrapped around it is no window of the list.
  const auto id = static_cast<WindowID>(*numberAt(r, kWindowNumber));
  const auto alone = list_->window(id);
  ASSERT_TRUE(alone && alone->size() == 1);
  EXPECT_EQ(alone->front(), r);
  EXPECT_EQ(list_->window(0), std::vector<Record>{});
  EXPECT_EQ(list_->window(0x7fffffe), std::vector<Record>{});  // no such window: no X error either

  // Without opacity the key is left out.
  const pid_t plain = client({"Plain"});
  ASSERT_TRUE(session_->waitForManagedClient(plain));
  ASSERT_TRUE(eventually([&] { return of(plain).has_value(); }));
  EXPECT_TRUE(of(plain).has_value());
  EXPECT_FALSE(numberOf(plain, kWindowAlpha));
}

TEST_F(X11WindowListTest, OrderBoundsUnmapAndClose) {
  const pid_t a = client({"OrderA", "--geometry", "200x100+10+10"});
  ASSERT_TRUE(session_->waitForManagedClient(a));
  const pid_t b = client({"OrderB", "--geometry", "200x100+20+20"});
  ASSERT_TRUE(session_->waitForManagedClient(b));
  ASSERT_TRUE(eventually([&] { return order({a, b}).size() == 2; }));

  // Whichever is in front, raising the one behind puts it in front.
  const pid_t behind = order({a, b}).back();
  const pid_t other = behind == a ? b : a;
  ASSERT_TRUE(session_->tell(behind, "raise"));
  EXPECT_TRUE(eventually([&] { return order({a, b}) == std::vector<pid_t>{behind, other}; }));

  ASSERT_TRUE(session_->tell(a, "move 150 120"));
  EXPECT_TRUE(eventually([&] { return boundsOf(a) == Bounds{150, 120, 200, 100}; }));
  ASSERT_TRUE(session_->tell(a, "resize 320 240"));
  EXPECT_TRUE(eventually([&] { return boundsOf(a) == Bounds{150, 120, 320, 240}; }));
  ASSERT_TRUE(session_->tell(a, "title Renamed"));
  EXPECT_TRUE(eventually([&] { return textOf(a, kWindowName) == "Renamed"; }));

  const auto number = numberOf(a, kWindowNumber);
  ASSERT_TRUE(number);
  const auto id = static_cast<WindowID>(*number);
  ASSERT_TRUE(session_->tell(a, "unmap"));
  EXPECT_TRUE(eventually([&] { return !of(a).has_value(); }));
  const auto unmapped = list_->window(id);
  ASSERT_TRUE(unmapped && unmapped->size() == 1);
  EXPECT_EQ(booleanAt(unmapped->front(), kWindowIsOnscreen), false);
  EXPECT_TRUE(of(a, Scope::all).has_value());

  ASSERT_TRUE(session_->tell(a, "exit"));
  EXPECT_TRUE(eventually([&] { return list_->window(id) == std::vector<Record>{}; }));
  EXPECT_FALSE(of(a, Scope::all).has_value());
}

TEST_F(X11WindowListTest, LayersFromWindowTypesAndStates) {
  const pid_t dock = client({"Dock", "--type", "dock", "--geometry", "1280x30+0+0"});
  const pid_t above = client({"Above", "--above"});
  const pid_t menu = client({"Menu", "--type", "menu"});
  const pid_t dialog = client({"Dialog", "--type", "dialog"});
  const pid_t desktop = client({"Desktop", "--type", "desktop", "--geometry", "1280x800+0+0"});
  for (pid_t p : {dock, above, menu, dialog, desktop}) ASSERT_TRUE(session_->waitForManagedClient(p));
  const auto layer = [&](pid_t p) { return numberOf(p, kWindowLayer); };
  EXPECT_TRUE(eventually([&] { return layer(dock) == 20.0; }));
  EXPECT_TRUE(eventually([&] { return layer(above) == 3.0; }));
  EXPECT_TRUE(eventually([&] { return layer(menu) == 101.0; }));
  EXPECT_TRUE(eventually([&] { return layer(dialog) == 0.0; }));
  // A desktop is a desktop element: listed only when asked for.
  EXPECT_FALSE(of(desktop));
  const auto all = list_->list({Scope::onScreen, false});
  ASSERT_TRUE(all);
  bool found = false;
  for (const auto& r : *all) {
    if (numberAt(r, kWindowOwnerPID) == static_cast<double>(desktop)) {
      found = true;
      EXPECT_EQ(numberAt(r, kWindowLayer), static_cast<double>(kDesktopLayer));
    }
  }
  EXPECT_TRUE(found);

  // A type set later is read again.
  ASSERT_TRUE(session_->tell(dialog, "type dock"));
  EXPECT_TRUE(eventually([&] { return layer(dialog) == 20.0; }));
}

TEST_F(X11WindowListTest, WindowsThatVanishWhileReadGiveNoRecord) {
  // Another client opens and destroys windows as fast as it can while the list is read: reads of
  // windows that are gone must neither end the process nor yield half-read records.
  std::atomic<bool> done{false};
  std::atomic<bool> connected{true};
  std::thread churn([&] {
    Display* d = XOpenDisplay(session_->display().c_str());
    if (!d) {
      connected = false;
      done = true;
      return;
    }
    for (int i = 0; i < 300; ++i) {
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), i % 50, i % 40, 60, 40, 0, 0, 0);
      XMapWindow(d, w);
      XFlush(d);
      XDestroyWindow(d, w);
    }
    XSync(d, False);
    XCloseDisplay(d);
    done = true;
  });
  // A failed check below returns early: the churn still ends on its own and is waited for.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{churn};
  int reads = 0;
  while (!done || reads < 3) {
    for (const auto scope : {Scope::onScreen, Scope::all}) {
      const auto records = list_->list({scope});
      ASSERT_TRUE(records);
      for (const auto& r : *records) {
        ASSERT_TRUE(uint32At(r, kWindowNumber));
        ASSERT_NE(recordAt(r, kWindowBounds), nullptr);
        ASSERT_TRUE(numberAt(r, kWindowLayer));
        ASSERT_TRUE(booleanAt(r, kWindowIsOnscreen));
      }
    }
    ++reads;
  }
  EXPECT_TRUE(connected) << "the churning client could not reach the server";
}

TEST(X11WindowList, NoDisplayGivesNothing) {
  EXPECT_FALSE(X11WindowList::open(":65000"));
}

}  // namespace
}  // namespace platform::windows
