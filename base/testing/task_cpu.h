#pragma once
// The CPU a process or one of its threads has spent, read from its /proc folder while it runs, for
// tests and benchmarks that measure other processes.

#include <string>

namespace tal::base::testing {

// User + system seconds of the task whose /proc folder is `procDir` ("/proc/<pid>" or
// "/proc/<pid>/task/<tid>"); 0 for a task that has gone, which one may do between a listing of the
// folders and the read.
double taskCpuSeconds(const std::string& procDir);

}  // namespace tal::base::testing
