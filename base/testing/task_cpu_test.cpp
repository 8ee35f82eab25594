#include "base/testing/task_cpu.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tal::base::testing {
namespace {

TEST(TaskCpu, FollowsTheWorkOfARunningProcessAndItsThread) {
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::string thread = self + "/task/" + std::to_string(::gettid());
  const double before = taskCpuSeconds(self);
  const double threadBefore = taskCpuSeconds(thread);
  volatile double sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  EXPECT_GT(taskCpuSeconds(self), before);
  EXPECT_GT(taskCpuSeconds(thread), threadBefore);
}

TEST(TaskCpu, ATaskThatHasGoneSpentNothing) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(taskCpuSeconds("/proc/" + std::to_string(child)), 0);
  EXPECT_EQ(taskCpuSeconds("/proc/no-such-task"), 0);
}

}  // namespace
}  // namespace tal::base::testing
