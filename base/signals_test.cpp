#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tal::base {
namespace {

// SIGUSR1/2 stand in for the shutdown signals so the test runner's own handling is not touched.
TEST(SignalWatcher, ReadsABlockedSignalSentToTheProcess) {
  blockSignals({SIGUSR1});
  SignalWatcher w({SIGUSR1});
  ASSERT_TRUE(w.valid());
  EXPECT_FALSE(w.wait(0).has_value());
  ::kill(::getpid(), SIGUSR1);
  EXPECT_EQ(w.wait(5000), SIGUSR1);
}

TEST(SignalWatcher, ThreadDeliversEachSignalAndStops) {
  blockSignals({SIGUSR2});
  SignalWatcher w({SIGUSR2});
  std::promise<int> got;
  std::atomic<bool> once{false};
  w.start([&](int s) {
    if (!once.exchange(true)) got.set_value(s);
  });
  // A thread started after blocking inherits the mask; the signal stays pending for signalfd.
  std::thread([] { ::kill(::getpid(), SIGUSR2); }).join();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), SIGUSR2);
  w.stop();
}

}  // namespace
}  // namespace tal::base
