#include "lumetra/app_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tal::lumetra {
namespace {

using namespace std::chrono_literals;

// The test's thread plays the main thread and serves `main` until the command thread is done;
// the command thread starts and stops hosts as the capture run does.
class AppHostTest : public ::testing::Test {
 protected:
  template <typename F>
  void onCommandThread(F body) {
    std::atomic<bool> done{false};
    std::thread command([&] {
      body();
      done = true;
      main.async([] {});  // wakes the main thread to see it
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) main.waitAndRun(10);
    command.join();
    ASSERT_TRUE(done);
  }
  base::MainQueue main{"main"};
};

// Stopped right after it was started, before the main thread was free to run the loop.
TEST_F(AppHostTest, StopBeforeTheLoopRanKeepsItFromStarting) {
  std::shared_ptr<AppHost> host;
  bool returned = false;
  main.async([&] {
    host = AppHost::start(main);
    host->stop();
    returned = true;
  });
  main.runReady();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(host->loopRan());
  host->stop();  // a second stop returns at once
}

TEST_F(AppHostTest, StopWhileRunningEndsTheLoopAndASecondStopReturns) {
  std::shared_ptr<AppHost> host;
  std::atomic<int> servedInLoop{0};
  onCommandThread([&] {
    host = AppHost::start(main);
    while (!host->loopRan()) std::this_thread::sleep_for(1ms);
    // Work for the main thread keeps running while the loop runs.
    for (int i = 0; i < 3; ++i) main.sync([&] { ++servedInLoop; });
    host->stop();
    host->stop();  // finds the loop finished
  });
  EXPECT_TRUE(host->loopRan());
  EXPECT_EQ(servedInLoop, 3);
}

TEST_F(AppHostTest, StopFromWorkTheLoopRuns) {
  std::shared_ptr<AppHost> host;
  std::atomic<bool> stoppedInside{false};
  onCommandThread([&] {
    host = AppHost::start(main);
    while (!host->loopRan()) std::this_thread::sleep_for(1ms);
    main.sync([&] {
      host->stop();
      stoppedInside = true;
    });
    host->stop();  // the loop has ended: returns once its task is done
  });
  EXPECT_TRUE(stoppedInside);
}

}  // namespace
}  // namespace tal::lumetra
