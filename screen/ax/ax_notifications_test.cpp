#include "screen/ax/ax_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::AXError;
using platform::accessibility::SimAccessibility;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"w","AXRole":"AXWindow","children":[{"id":"f1","AXRole":"AXTextField"},{"id":"b","AXRole":"AXButton"}]}]})";

std::vector<AXEventNote> all() { return {AXEventNotes::allCases.begin(), AXEventNotes::allCases.end()}; }

struct Seen {
  std::mutex m;
  std::vector<std::tuple<AXEventNote, std::string, uint64_t>> rows;
  std::thread::id thread;
  void add(AXEventNote n, const AXUIElement& e, uint64_t ns) {
    std::lock_guard l(m);
    rows.emplace_back(n, SimAccessibility::idOf(e), ns);
    thread = std::this_thread::get_id();
  }
  size_t size() {
    std::lock_guard l(m);
    return rows.size();
  }
};

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

TEST(AXEventNote, TableAndLookups) {
  std::vector<std::string_view> raws;
  for (auto n : AXEventNotes::allCases) {
    raws.push_back(AXEventNotes::rawValue(n));
    EXPECT_EQ(AXEventNotes::fromNotification(AXEventNotes::notification(n)), n);
    EXPECT_EQ(AXEventNotes::fromRawValue(AXEventNotes::rawValue(n)), n);
  }
  EXPECT_EQ(raws, (std::vector<std::string_view>{"focus-changed", "value-changed", "title-changed", "menu-item-selected",
                                                 "sheet-created", "window-created", "selection-changed",
                                                 "layout-changed"}));
  EXPECT_EQ(AXEventNotes::fromNotification("AXUIElementDestroyed"), std::nullopt);
  EXPECT_EQ(AXEventNotes::fromRawValue("AXValueChanged"), std::nullopt);
  int structural = 0, typing = 0;
  for (auto n : AXEventNotes::allCases) {
    structural += AXEventNotes::isStructural(n);
    typing += AXEventNotes::revealsTyping(n);
  }
  EXPECT_EQ(structural, 3);
  EXPECT_TRUE(AXEventNotes::isStructural(AXEventNote::sheetCreated));
  EXPECT_EQ(typing, 2);
  EXPECT_TRUE(AXEventNotes::revealsTyping(AXEventNote::selectionChanged));
}

TEST(AXNotificationObserver, DeliversRegisteredNotesOnItsThreadAndRemovesThemAtStop) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  ASSERT_TRUE(sim.addNotifications(R"([{"at_ms":0,"pid":42,"name":"AXValueChanged","element":"f1"},
    {"at_ms":0,"pid":7,"name":"AXValueChanged","element":"f1"},
    {"at_ms":0,"pid":42,"name":"AXFocusedUIElementChanged","element":"b"}])"));
  Seen seen;
  base::ManualClock clock;
  auto o = AXNotificationObserver::create(sim, clock, 42, all(),
                                          [&](AXEventNote n, const AXUIElement& e, uint64_t ns) { seen.add(n, e, ns); });
  EXPECT_TRUE(o->installed().empty());
  o->start(true);
  EXPECT_EQ(o->installed(), all());
  ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
  {
    std::lock_guard l(seen.m);
    EXPECT_EQ(std::get<0>(seen.rows[0]), AXEventNote::valueChanged);
    EXPECT_EQ(std::get<1>(seen.rows[0]), "f1");
    EXPECT_EQ(std::get<2>(seen.rows[0]), static_cast<uint64_t>(clock.monotonicNanos()));
    EXPECT_EQ(std::get<0>(seen.rows[1]), AXEventNote::focusChanged);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  o->stop();
  o->stop();  // the second finds nothing to stop
  ASSERT_TRUE(o->waitEnded(2));
  EXPECT_EQ(sim.liveObservers(), 0);
  const auto regs = sim.registrations();
  ASSERT_EQ(regs.size(), 16u);
  EXPECT_EQ(regs.front(), "add 42 AXFocusedUIElementChanged");
  EXPECT_EQ(regs[8], "remove 42 AXFocusedUIElementChanged");
  EXPECT_EQ(regs.back(), "remove 42 AXLayoutChanged");
}

TEST(AXNotificationObserver, CreateFailureEndsAtOnceWithNothingInstalled) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  sim.failObserverCreate(42);
  auto o = AXNotificationObserver::create(sim, base::SystemClock::instance(), 42, all(),
                                          [](AXEventNote, const AXUIElement&, uint64_t) {});
  const auto t0 = Clock::now();
  o->start(true);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(o->installed().empty());
  EXPECT_TRUE(o->waitEnded(2));
  EXPECT_TRUE(sim.registrations().empty());
  EXPECT_EQ(sim.slicesRun(), 0);
}

TEST(AXNotificationObserver, PartialRegistrationListsAndRemovesExactlyThose) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  sim.refuseNotification(42, "AXTitleChanged");
  sim.refuseNotification(42, "AXSheetCreated", AXError::cannotComplete);
  auto o = AXNotificationObserver::create(sim, base::SystemClock::instance(), 42, all(),
                                          [](AXEventNote, const AXUIElement&, uint64_t) {});
  o->start(true);
  const std::vector<AXEventNote> want = {AXEventNote::focusChanged,     AXEventNote::valueChanged,
                                         AXEventNote::menuItemSelected, AXEventNote::windowCreated,
                                         AXEventNote::selectionChanged, AXEventNote::layoutChanged};
  EXPECT_EQ(o->installed(), want);
  o->stop();
  ASSERT_TRUE(o->waitEnded(2));
  std::vector<std::string> removed;
  for (const auto& r : sim.registrations()) {
    if (r.starts_with("remove ")) removed.push_back(r.substr(10));
  }
  std::vector<std::string> wantRemoved;
  for (auto n : want) wantRemoved.emplace_back(AXEventNotes::notification(n));
  EXPECT_EQ(removed, wantRemoved);
}

TEST(AXNotificationObserver, NothingRegisteredEndsTheThread) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  for (auto n : AXEventNotes::allCases) sim.refuseNotification(42, AXEventNotes::notification(n));
  auto o = AXNotificationObserver::create(sim, base::SystemClock::instance(), 42, all(),
                                          [](AXEventNote, const AXUIElement&, uint64_t) {});
  o->start(true);
  EXPECT_TRUE(o->installed().empty());
  EXPECT_TRUE(o->waitEnded(2));
  EXPECT_EQ(sim.slicesRun(), 0);
}

TEST(AXNotificationObserver, StopBeforeRegistrationEndsWithoutRunning) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  auto o = AXNotificationObserver::create(sim, base::SystemClock::instance(), 42, all(),
                                          [](AXEventNote, const AXUIElement&, uint64_t) {});
  o->stop();
  o->start(true);
  EXPECT_TRUE(o->waitEnded(2));
  EXPECT_EQ(sim.slicesRun(), 0);
  EXPECT_TRUE(o->installed().empty());
  // It registered, saw the stop and let its observer go without removing one by one.
  EXPECT_EQ(sim.registrations().size(), 8u);
  EXPECT_EQ(sim.liveObservers(), 0);
}

// Counts its readings, so a test can tell that a delivery read the time.
class CountingClock final : public base::Clock {
 public:
  int64_t monotonicNanos() const override { return 1000 + reads.fetch_add(1); }
  int64_t wallNanos() const override { return 0; }
  mutable std::atomic<int64_t> reads{0};
};

TEST(AXNotificationObserver, UnknownNamesAreReadInTimeButNeverHandled) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(42, kApp));
  CountingClock clock;
  Seen seen;
  auto o = AXNotificationObserver::create(sim, clock, 42, all(),
                                          [&](AXEventNote n, const AXUIElement& e, uint64_t ns) { seen.add(n, e, ns); });
  o->start(true);
  const auto before = clock.reads.load();
  sim.post(42, "AXUIElementDestroyed", "b");
  sim.post(42, "AXTitleChanged", "w");
  ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
  EXPECT_EQ(clock.reads.load() - before, 2);
  {
    std::lock_guard l(seen.m);
    EXPECT_EQ(std::get<0>(seen.rows[0]), AXEventNote::titleChanged);
    EXPECT_EQ(std::get<2>(seen.rows[0]), static_cast<uint64_t>(1000 + before + 1));
  }
  o->stop();
  EXPECT_TRUE(o->waitEnded(2));
}

TEST(AXNotificationObserver, ScriptedTimesFollowTheClockAndDropOnlyTheHandle) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(42, kApp));
  ASSERT_TRUE(sim.addNotifications(R"([{"at_ms":300,"pid":42,"name":"AXLayoutChanged","element":"w"}])"));
  Seen seen;
  auto o = AXNotificationObserver::create(sim, clock, 42, {AXEventNote::layoutChanged},
                                          [&](AXEventNote n, const AXUIElement& e, uint64_t ns) { seen.add(n, e, ns); });
  o->start(true);
  std::weak_ptr<AXNotificationObserver> weak = o;
  o.reset();  // the thread keeps it
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen.size(), 0u);
  clock.advance(300 * base::kNanosPerMilli);
  ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
  auto again = weak.lock();
  ASSERT_TRUE(again);
  again->stop();
  EXPECT_TRUE(again->waitEnded(2));
}

}  // namespace
}  // namespace tal::screen
