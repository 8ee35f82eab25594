#include "screen/pointer/pointer_sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/main_queue.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/pointer/sim_pointer.h"
#include "platform/pointer/x11_pointer.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screen/pointer/cursor_namer.h"

namespace tal::screen {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;

// A sampler on virtual time over a scripted pointer, with everything it reports collected.
struct Rig {
  explicit Rig(uint64_t now, uint64_t t0 = 10 * kS) : scheduler(static_cast<int64_t>(now)) {
    anchor.t0HostNs = t0;
    sampler = PointerSampler::create(
        {scheduler.clock(), grid.get(), *main, pointer}, anchor, PointerSampler::defaultIntervalMs,
        [this] { return cursor; }, [this](const PointerSampler::Tick& t) { ticks.push_back(t); },
        [this](const PointerSampler::ButtonEvent& e) {
          EXPECT_TRUE(main->isCurrent());
          buttons.push_back(e);
        });
  }
  ~Rig() {
    if (sampler) sampler->stop();
    scheduler.runReady();
  }
  std::vector<uint64_t> tickTimes() const {
    std::vector<uint64_t> out;
    for (const auto& t : ticks) out.push_back(t.hostNs);
    return out;
  }

  base::VirtualScheduler scheduler;
  std::unique_ptr<base::VirtualQueue> grid = scheduler.makeQueue("grid");
  std::unique_ptr<base::VirtualQueue> main = scheduler.makeQueue("main");
  platform::pointer::SimPointer pointer;
  ClockAnchor anchor;
  std::optional<std::string> cursor = "arrow";
  std::vector<PointerSampler::Tick> ticks;
  std::vector<PointerSampler::ButtonEvent> buttons;
  std::shared_ptr<PointerSampler> sampler;
};

TEST(PointerSampler, TicksFallOnTheAnchorsGrid) {
  struct Case {
    const char* what;
    uint64_t now;
    std::vector<uint64_t> ticks;
  };
  const Case cases[] = {
      {"after t0", 12'340 * kMs, {12'400 * kMs, 12'500 * kMs, 12'600 * kMs}},
      {"before t0", 9 * kS, {10 * kS, 10'100 * kMs, 10'200 * kMs}},
      {"on the grid", 12'300 * kMs, {12'300 * kMs, 12'400 * kMs, 12'500 * kMs}},
      {"a nanosecond past the grid", 12'300 * kMs + 1, {12'400 * kMs, 12'500 * kMs, 12'600 * kMs}},
  };
  for (const auto& c : cases) {
    Rig rig(c.now);
    rig.sampler->start();
    rig.scheduler.runUntil(static_cast<int64_t>(c.ticks.back()));
    EXPECT_EQ(rig.tickTimes(), c.ticks) << c.what;
  }
}

TEST(PointerSampler, ALateTickIsOneTickNotABurst) {
  Rig rig(12'340 * kMs);
  // The second tick takes 250 ms: the grid instants it overran are skipped, not made up.
  rig.sampler = PointerSampler::create(
      {rig.scheduler.clock(), rig.grid.get(), *rig.main, rig.pointer}, rig.anchor, 100, [] { return std::nullopt; },
      [&rig](const PointerSampler::Tick& t) {
        rig.ticks.push_back(t);
        if (rig.ticks.size() == 2) rig.scheduler.clock().advance(250 * kMs);
      },
      nullptr);
  rig.sampler->start();
  rig.scheduler.runUntil(13 * kS);
  const std::vector<uint64_t> expected = {12'400 * kMs, 12'500 * kMs, 12'800 * kMs, 12'900 * kMs, 13'000 * kMs};
  EXPECT_EQ(rig.tickTimes(), expected);
}

TEST(PointerSampler, TicksCarryPointerButtonsAndCursor) {
  Rig rig(10 * kS);
  rig.pointer.moveTo({-20.5, 30});
  rig.sampler->start();
  rig.scheduler.runUntil(10 * kS);
  rig.pointer.setPressedButtons(1);
  rig.cursor = std::nullopt;
  rig.scheduler.runUntil(10'100 * kMs);
  rig.pointer.setPressedButtons(0);
  rig.scheduler.runUntil(10'200 * kMs);
  const std::vector<PointerSampler::Tick> expected = {
      {10 * kS, {-20.5, 30}, 0, "arrow"},
      {10'100 * kMs, {-20.5, 30}, 1, std::nullopt},
      {10'200 * kMs, {-20.5, 30}, 0, std::nullopt},
  };
  EXPECT_EQ(rig.ticks, expected);
  EXPECT_EQ(rig.sampler->pressedOnGridTicks(), 1);
  // Nothing ticks once stopped.
  rig.sampler->stop();
  rig.scheduler.runUntil(11 * kS);
  EXPECT_EQ(rig.ticks.size(), 3u);
}

TEST(PointerSampler, ButtonEventsAndStop) {
  using platform::pointer::Button;
  using platform::pointer::Phase;
  Rig rig(10 * kS);
  rig.sampler->start();
  EXPECT_FALSE(rig.sampler->monitorInstalled()) << "installed on the main queue, not at once";
  rig.scheduler.runReady();
  ASSERT_TRUE(rig.sampler->monitorInstalled());

  struct Case {
    Button button;
    Phase phase;
    PointerRows::Button row;
  };
  const Case cases[] = {
      {Button::left, Phase::down, {"left", "down"}},   {Button::left, Phase::up, {"left", "up"}},
      {Button::right, Phase::up, {"right", "up"}},     {Button::other, Phase::down, {"other", "down"}},
  };
  for (const auto& c : cases) {
    rig.main->async([&] { rig.pointer.emit({42, {5, -6}, c.button, c.phase}); });
  }
  rig.scheduler.runReady();
  ASSERT_EQ(rig.buttons.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rig.buttons[i], (PointerSampler::ButtonEvent{42, {5, -6}, cases[i].row, "arrow"})) << i;
  }

  // Stopped from another thread: until the main queue removes the monitor, events are counted but
  // not handed on.
  std::thread([&] { rig.sampler->stop(); }).join();
  rig.pointer.emit({43, {0, 0}, Button::left, Phase::down});
  EXPECT_EQ(rig.sampler->monitorEventsSeen(), 5);
  EXPECT_EQ(rig.buttons.size(), std::size(cases));
  EXPECT_EQ(rig.pointer.installedMonitors(), 1u);
  rig.scheduler.runReady();
  EXPECT_EQ(rig.pointer.installedMonitors(), 0u);
  EXPECT_TRUE(rig.sampler->monitorInstalled()) << "keeps its value";
  rig.sampler->stop();  // harmless again
}

TEST(PointerSampler, StopBeforeTheMonitorIsInstalled) {
  Rig rig(10 * kS);
  rig.sampler->start();
  std::thread([&] { rig.sampler->stop(); }).join();
  rig.scheduler.runUntil(11 * kS);
  EXPECT_FALSE(rig.sampler->monitorInstalled());
  EXPECT_EQ(rig.pointer.monitorsAdded(), 1u);
  EXPECT_EQ(rig.pointer.installedMonitors(), 0u);
  EXPECT_TRUE(rig.ticks.empty());
}

// Stopped off the main thread and destroyed at once, together with the pointer's owner, before the
// main queue runs the monitor's removal: the removal still finds the pointer (under ASan, nothing
// freed is touched), and lets it go once it has run.
TEST(PointerSampler, RemovalAfterTheSamplerAndThePointersOwnerHaveGone) {
  base::VirtualScheduler scheduler(10 * static_cast<int64_t>(kS));
  auto main = scheduler.makeQueue("main");
  // Not make_shared: the pointer's memory goes with its last owner, as the live desktop's does.
  std::shared_ptr<platform::pointer::SimPointer> pointer(new platform::pointer::SimPointer);
  const std::weak_ptr<platform::pointer::SimPointer> watch = pointer;
  auto sampler = PointerSampler::create({scheduler.clock(), nullptr, *main, *pointer, pointer}, {}, 100,
                                        [] { return std::nullopt; }, [](const PointerSampler::Tick&) {},
                                        [](const PointerSampler::ButtonEvent&) {});
  sampler->start();
  scheduler.runReady();
  ASSERT_TRUE(sampler->monitorInstalled());
  std::thread([&] { sampler->stop(); }).join();
  sampler.reset();
  pointer.reset();
  EXPECT_FALSE(watch.expired()) << "the removal waiting on the main queue holds the pointer";
  scheduler.runReady();
  EXPECT_TRUE(watch.expired());
}

TEST(PointerSampler, RefusedMonitorKeepsTicking) {
  Rig rig(10 * kS);
  rig.pointer.setRefused(true);
  rig.sampler->start();
  rig.scheduler.runUntil(10'200 * kMs);
  EXPECT_FALSE(rig.sampler->monitorInstalled());
  EXPECT_EQ(rig.ticks.size(), 3u);
}

TEST(PointerSampler, InvalidIntervals) {
  base::ManualClock clock;
  base::MainQueue main("test-main");
  platform::pointer::SimPointer pointer;
  for (const int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{18'446'744'073'710}}) {
    EXPECT_EQ(PointerSampler::create({clock, nullptr, main, pointer}, {}, ms, nullptr, nullptr, nullptr), nullptr)
        << ms;
  }
}

TEST(PointerSamplerX11, TicksAndClicksUnderXvfb) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  base::MainQueue main("test-main");
  auto pointer = platform::pointer::X11Pointer::open(main, base::SystemClock::instance(), session->display().c_str());
  auto cursors = platform::cursor::X11CursorSource::open(session->display().c_str());
  ASSERT_TRUE(pointer && cursors);
  CursorNamer namer(*cursors);

  std::mutex mu;
  std::vector<PointerSampler::Tick> ticks;
  std::vector<PointerSampler::ButtonEvent> buttons;
  ClockAnchor anchor;
  anchor.t0HostNs = static_cast<uint64_t>(base::SystemClock::instance().monotonicNanos()) - 1'234'567;
  session->movePointer(120, 80);
  auto sampler = PointerSampler::create(
      {base::SystemClock::instance(), nullptr, main, *pointer}, anchor, PointerSampler::defaultIntervalMs,
      [&] { return namer.current(); },
      [&](const PointerSampler::Tick& t) {
        std::lock_guard lock(mu);
        ticks.push_back(t);
      },
      [&](const PointerSampler::ButtonEvent& e) { buttons.push_back(e); });
  sampler->start();
  ASSERT_TRUE(platform::workspace::testing::eventually([&] {
    main.waitAndRun(20);
    return sampler->monitorInstalled();
  }));
  session->click(120, 80);
  const auto tickCount = [&] {
    std::lock_guard lock(mu);
    return ticks.size();
  };
  ASSERT_TRUE(platform::workspace::testing::eventually([&] {
    main.waitAndRun(20);
    return buttons.size() >= 2 && tickCount() >= 5;
  }));
  sampler->stop();
  main.runReady();

  EXPECT_EQ(buttons[0].button, (PointerRows::Button{"left", "down"}));
  EXPECT_EQ(buttons[1].button, (PointerRows::Button{"left", "up"}));
  EXPECT_EQ(buttons[0].global, (Point{120, 80}));
  EXPECT_EQ(buttons[0].cursor, "other");
  std::lock_guard lock(mu);
  // One tick per grid instant at most, never before its instant.
  uint64_t lastIndex = 0;
  for (size_t i = 0; i < ticks.size(); ++i) {
    const uint64_t index = (ticks[i].hostNs - anchor.t0HostNs) / sampler->intervalNs();
    if (i > 0) {
      EXPECT_GT(index, lastIndex) << i;
    }
    lastIndex = index;
    EXPECT_EQ(ticks[i].global, (Point{120, 80})) << i;
  }
}

}  // namespace
}  // namespace tal::screen
