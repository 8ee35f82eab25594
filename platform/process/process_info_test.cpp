#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process/proc_process_info.h"
#include "platform/process/sim_process_info.h"

namespace platform::process {
namespace {

TEST(ProcProcessInfo, DescribesTheTestItself) {
  ProcProcessInfo proc;
  const int32_t self = getpid();
  EXPECT_EQ(proc.parentPid(self), getppid());
  EXPECT_EQ(proc.responsiblePid(self), getppid());
  EXPECT_EQ(proc.executablePath(self), std::filesystem::read_symlink("/proc/self/exe").string());
  // The kernel keeps the first 15 bytes of the executable's name.
  const std::string base = std::filesystem::path(proc.executablePath(self)).filename().string();
  EXPECT_EQ(proc.name(self), base.substr(0, 15));
}

TEST(ProcProcessInfo, UnknownProcessesGiveNothing) {
  ProcProcessInfo proc;
  for (const int32_t pid : {0, -1, INT32_MAX}) {
    EXPECT_EQ(proc.parentPid(pid), std::nullopt) << pid;
    EXPECT_EQ(proc.executablePath(pid), "") << pid;
    EXPECT_EQ(proc.name(pid), "") << pid;
  }
}

TEST(SimProcessInfo, AnswersFromItsTable) {
  SimProcessInfo sim;
  sim.add(40, {1, "/usr/bin/parent", "parent"});
  sim.setResponsible(41, 40);
  EXPECT_EQ(sim.parentPid(40), 1);
  EXPECT_EQ(sim.executablePath(40), "/usr/bin/parent");
  EXPECT_EQ(sim.responsiblePid(41), 40);
  EXPECT_EQ(sim.responsiblePid(42), 0);
  sim.setResponsibleLookupAvailable(false);
  EXPECT_EQ(sim.responsiblePid(41), std::nullopt);
}

}  // namespace
}  // namespace platform::process
