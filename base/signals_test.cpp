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

bool blockedHere(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool pendingHere(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

// A signal the process inherited as ignored (nohup's SIGHUP, a script's SIGINT) stays ignored: it is
// not blocked, so the kernel discards it, and a watcher never reads it, also when it came blocked
// with an instance pending. SIGVTALRM stands in; a signal not ignored beside it is read as before.
TEST(SignalWatcher, ASignalInheritedAsIgnoredStaysIgnored) {
  struct Case {
    const char* name;
    bool inheritedBlocked;  // blocked, with one instance pending, before the program set up its signals
  };
  const Case cases[] = {{"ignored", false}, {"ignored, blocked and pending", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGVTALRM);
    pthread_sigmask(c.inheritedBlocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
    ::signal(SIGVTALRM, SIG_IGN);
    if (c.inheritedBlocked) {
      ::raise(SIGVTALRM);
      ASSERT_TRUE(pendingHere(SIGVTALRM)) << "the kernel keeps a blocked signal even when it is ignored";
    }
    EXPECT_TRUE(ignoredSignal(SIGVTALRM));

    blockSignals({SIGVTALRM, SIGUSR1});
    EXPECT_FALSE(blockedHere(SIGVTALRM));
    EXPECT_FALSE(pendingHere(SIGVTALRM));
    EXPECT_TRUE(ignoredSignal(SIGVTALRM));
    EXPECT_TRUE(blockedHere(SIGUSR1));
    SignalWatcher w({SIGVTALRM, SIGUSR1});
    ASSERT_TRUE(w.valid());
    ::kill(::getpid(), SIGVTALRM);
    EXPECT_FALSE(w.wait(0).has_value());
    ::kill(::getpid(), SIGUSR1);
    EXPECT_EQ(w.wait(5000), SIGUSR1);
  }
}

}  // namespace
}  // namespace tal::base
