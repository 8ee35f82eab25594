#include "pontiq/core/browse_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pontiq::core {
namespace {

using BC = BrowseControl;
using Actions = std::vector<BC::Action>;

const BC::Action kCancel = BC::Cancel{};
const BC::Action kLoseAll = BC::LoseAll{};
BC::Action report(BrowseState s) {
  return BC::Report{s};
}
BC::Action create(uint64_t g) {
  return BC::Create{g};
}

// Each row drives a fresh control through `setup`, then checks one call's actions and the generation after it.
TEST(BrowseControl, Table) {
  struct Case {
    std::string name;
    std::function<void(BC&)> setup;
    std::function<Actions(BC&)> call;
    Actions want;
    uint64_t generation;
    bool running;
  };
  const auto started = [](BC& c) { c.start(); };
  const auto browsing = [](BC& c) {
    c.start();
    c.update(BC::Ready{}, 1);
  };
  const Case cases[] = {
      {"first start creates generation 1", [](BC&) {}, [](BC& c) { return c.start(); }, {create(1)}, 1, true},
      {"ready reports browsing",
       started,
       [](BC& c) { return c.update(BC::Ready{}, 1); },
       {report(BrowseState::browsing)},
       1,
       true},
      {"a second ready is silent", browsing, [](BC& c) { return c.update(BC::Ready{}, 1); }, {}, 1, true},
      {"start while browsing re-announces",
       browsing,
       [](BC& c) { return c.start(); },
       {report(BrowseState::browsing)},
       1,
       true},
      {"start before ready is silent", started, [](BC& c) { return c.start(); }, {}, 1, true},
      {"ready of an old generation", started, [](BC& c) { return c.update(BC::Ready{}, 0); }, {}, 1, true},
      {"stop while browsing",
       browsing,
       [](BC& c) { return c.stop(); },
       {kCancel, kLoseAll, report(BrowseState::stopped)},
       2,
       false},
      {"stop from idle still answers stopped",
       [](BC&) {},
       [](BC& c) { return c.stop(); },
       {kLoseAll, report(BrowseState::stopped)},
       1,
       false},
      {"a second stop",
       [](BC& c) { c.start(), c.update(BC::Ready{}, 1), c.stop(); },
       [](BC& c) { return c.stop(); },
       {kLoseAll, report(BrowseState::stopped)},
       3,
       false},
      {"policy denial while starting",
       started,
       [](BC& c) { return c.update(BC::Waiting{true}, 1); },
       {kCancel, kLoseAll, report(BrowseState::denied)},
       2,
       false},
      {"denied failure",
       browsing,
       [](BC& c) { return c.update(BC::Failed{true}, 1); },
       {kCancel, kLoseAll, report(BrowseState::denied)},
       2,
       false},
      {"failure",
       browsing,
       [](BC& c) { return c.update(BC::Failed{false}, 1); },
       {kCancel, kLoseAll, report(BrowseState::failed)},
       2,
       false},
      {"late ready after a failure",
       [](BC& c) { c.start(), c.update(BC::Failed{false}, 1); },
       [](BC& c) { return c.update(BC::Ready{}, 1); },
       {},
       2,
       false},
      {"start after a denial makes a new generation",
       [](BC& c) { c.start(), c.update(BC::Waiting{true}, 1); },
       [](BC& c) { return c.start(); },
       {create(3)},
       3,
       true},
      {"waiting without denial while starting",
       started,
       [](BC& c) { return c.update(BC::Waiting{false}, 1); },
       {},
       1,
       true},
      {"waiting without denial while browsing",
       browsing,
       [](BC& c) { return c.update(BC::Waiting{false}, 1); },
       {},
       1,
       true},
      {"waiting without denial when idle",
       [](BC&) {},
       [](BC& c) { return c.update(BC::Waiting{false}, 0); },
       {},
       0,
       false},
      {"other states", browsing, [](BC& c) { return c.update(BC::Other{}, 1); }, {}, 1, true},
      {"any update while idle",
       [](BC& c) { c.start(), c.stop(); },
       [](BC& c) { return c.update(BC::Failed{}, 2); },
       {},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BC control;
    c.setup(control);
    EXPECT_EQ(c.call(control), c.want);
    EXPECT_EQ(control.generation(), c.generation);
    EXPECT_EQ(control.isRunning(), c.running);
  }
}

TEST(BrowseControl, StateAfterAFailureIsReportedOnceAndRestartClearsIt) {
  BC c;
  c.start();
  c.update(BC::Failed{false}, 1);
  EXPECT_EQ(c.lastState(), BrowseState::failed);
  EXPECT_FALSE(c.isCurrent(1));
  EXPECT_EQ(c.start(), Actions{create(3)});
  EXPECT_FALSE(c.lastState());
  EXPECT_TRUE(c.isCurrent(3));
  // The new browse reports browsing again although the previous one ended in another state.
  EXPECT_EQ(c.update(BC::Ready{}, 3), Actions{report(BrowseState::browsing)});
}

}  // namespace
}  // namespace pontiq::core
