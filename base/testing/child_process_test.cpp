#include "base/testing/child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace tal::base::testing {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ChildProcess, PipesEnvironmentAndExitStatus) {
  ::setenv("TAL_CHILD_DROPPED", "x", 1);
  ChildProcess child("/bin/sh", {"-c", "read line; echo \"$line $TAL_CHILD_ADDED ${TAL_CHILD_DROPPED-none}\"; "
                                       "echo oops >&2; exit 3"},
                     {.env = {"TAL_CHILD_ADDED=added"}, .unset = {"TAL_CHILD_DROPPED"}});
  ASSERT_TRUE(child.send("hello\n"));
  child.closeInput();
  EXPECT_EQ(readAll(child.out()), "hello added none\n");
  EXPECT_EQ(readAll(child.err()), "oops\n");
  EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 3);
  ::unsetenv("TAL_CHILD_DROPPED");
}

TEST(ChildProcess, ARunningChildIsBoundedAndSignalled) {
  ChildProcess child("/bin/sh", {"-c", "exec sleep 30"});
  EXPECT_EQ(child.waitExit(std::chrono::milliseconds(50)), -1) << "still running";
  child.signal(SIGTERM);
  EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 128 + SIGTERM);
}

}  // namespace
}  // namespace tal::base::testing
