#include "pontiq/core/link_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontiq::core {
namespace {

struct Link {};
using Lifecycle = LinkLifecycle<Link, int>;

struct Closing {
  int session;
  bool leave;
  bool onCloseQueue;
  bool operator==(const Closing&) const = default;
};

// The lifecycle on two virtual queues; every call is made on the command queue, as the helper does.
class LifecycleTest : public ::testing::Test {
 protected:
  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> queue = sched.makeQueue("commands");
  std::unique_ptr<tal::base::VirtualQueue> closeQueue = sched.makeQueue("link");
  std::vector<Closing> closed;
  std::vector<RoomEvent> emitted;
  Lifecycle life{*queue, *closeQueue,
                 [this](int s, bool leave) {
                   closed.push_back({s, leave, closeQueue->isCurrent()});
                 },
                 [this](const RoomEvent& e) {
                   EXPECT_TRUE(queue->isCurrent());
                   emitted.push_back(e);
                 }};
  std::shared_ptr<Link> a = std::make_shared<Link>();
  std::shared_ptr<Link> b = std::make_shared<Link>();

  template <typename F>
  auto on(F f) {
    decltype(f()) r{};
    queue->sync([&] { r = f(); });
    return r;
  }
  void onQueue(const std::function<void()>& f) { queue->sync(f); }
};

const RoomEvent kLeft = events::Closed{RoomCloseReason::left, std::nullopt};

TEST_F(LifecycleTest, AdmitsOneLinkAtATime) {
  EXPECT_TRUE(on([&] { return life.admit(a); }));
  EXPECT_FALSE(on([&] { return life.admit(b); }));
  EXPECT_FALSE(on([&] { return life.admit(a); }));
  EXPECT_EQ(life.current(), a);
  EXPECT_TRUE(on([&] { return life.failed(a, RoomErrorCode::unreachable, 30); }));
  EXPECT_EQ(emitted, (std::vector<RoomEvent>{events::Error{RoomOp::link, RoomErrorCode::unreachable, 30}}));
  EXPECT_TRUE(on([&] { return life.admit(b); }));
  EXPECT_EQ(life.current(), b);
}

TEST_F(LifecycleTest, ALinkNotCurrentCountsAsAbandoned) {
  EXPECT_TRUE(on([&] { return life.isAbandoned(a); }));  // never admitted
  on([&] { return life.admit(a); });
  EXPECT_FALSE(on([&] { return life.isAbandoned(a); }));
  EXPECT_TRUE(on([&] { return life.isAbandoned(b); }));
  EXPECT_TRUE(on([&] { return life.detach(a); }));
  EXPECT_TRUE(on([&] { return life.isAbandoned(a); }));
  EXPECT_FALSE(on([&] { return life.detach(a); }));
  EXPECT_TRUE(emitted.empty());
}

TEST_F(LifecycleTest, AbandonThenConnectedLeavesTheSessionAndReportsOnceAfterTheGoodbye) {
  on([&] { return life.admit(a); });
  onQueue([&] { life.abandon(a); });
  EXPECT_TRUE(on([&] { return life.isAbandoned(a); }));
  EXPECT_FALSE(on([&] { return life.connected(a, 7); }));
  EXPECT_EQ(life.current(), nullptr);
  // Until the goodbye has finished and its room_closed is out, no new link starts.
  EXPECT_FALSE(on([&] { return life.admit(b); }));
  EXPECT_TRUE(emitted.empty());
  sched.runUntilIdle();
  EXPECT_EQ(closed, (std::vector<Closing>{{7, true, true}}));
  EXPECT_EQ(emitted, std::vector<RoomEvent>{kLeft});
  // A late stop or failure of the same link adds nothing.
  onQueue([&] { life.stoppedForLeave(a); });
  EXPECT_FALSE(on([&] { return life.failed(a, RoomErrorCode::internal, std::nullopt); }));
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_TRUE(on([&] { return life.admit(b); }));
}

TEST_F(LifecycleTest, ConnectedForAStaleLinkClosesWithoutGoodbyeAndEmitsNothing) {
  on([&] { return life.admit(a); });
  EXPECT_FALSE(on([&] { return life.connected(b, 3); }));
  sched.runUntilIdle();
  EXPECT_EQ(closed, (std::vector<Closing>{{3, false, true}}));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(life.current(), a);
  EXPECT_FALSE(on([&] { return life.isAbandoned(a); }));
  // The live case: the caller keeps the session, nothing is closed.
  EXPECT_TRUE(on([&] { return life.connected(a, 4); }));
  sched.runUntilIdle();
  EXPECT_EQ(closed.size(), 1u);
}

TEST_F(LifecycleTest, FailedAfterStoppedForLeaveEmitsNothing) {
  on([&] { return life.admit(a); });
  onQueue([&] { life.abandon(a); });
  onQueue([&] { life.stoppedForLeave(a); });
  EXPECT_FALSE(on([&] { return life.failed(a, RoomErrorCode::unreachable, std::nullopt); }));
  EXPECT_EQ(emitted, std::vector<RoomEvent>{kLeft});
  EXPECT_EQ(life.current(), nullptr);
}

TEST_F(LifecycleTest, CloseSaysGoodbyeOnlyForTheFirstSessionAndOnlyWhenLeaving) {
  struct Case {
    std::vector<int> sessions;
    bool leave;
    std::vector<Closing> want;
  };
  const Case cases[] = {
      {{1, 2}, true, {{1, true, true}, {2, false, true}}},
      {{1, 2}, false, {{1, false, true}, {2, false, true}}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    closed.clear();
    bool thenRan = false;
    bool thenOnQueue = false;
    life.close(c.sessions, a, c.leave, [&] {
      thenRan = true;
      thenOnQueue = queue->isCurrent();
    });
    EXPECT_TRUE(closed.empty());  // nothing runs before the close queue does
    sched.runUntilIdle();
    EXPECT_EQ(closed, c.want);
    EXPECT_TRUE(thenRan);  // also for an empty list
    EXPECT_TRUE(thenOnQueue);
  }
}

TEST_F(LifecycleTest, CloseKeepsTheLinkAliveUntilItsSessionsAreClosed) {
  std::weak_ptr<Link> weak = a;
  life.close({1}, std::move(a), false, nullptr);
  EXPECT_FALSE(weak.expired());
  sched.runUntilIdle();
  EXPECT_TRUE(weak.expired());
}

using LifecycleDeathTest = LifecycleTest;

TEST_F(LifecycleDeathTest, ACallOffItsQueueStopsTheProcess) {
  EXPECT_DEATH(life.admit(a), "called off its queue commands");
  EXPECT_DEATH(closeQueue->sync([&] { life.isAbandoned(a); }), "isAbandoned called off its queue");
}

}  // namespace
}  // namespace pontiq::core
