#pragma once
// What the main job's benchmarks share: readings of a process from /proc (CPU by thread, status fields), and
// the helper linked to the test box, presenting a window of moving bars on a private display.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace/testing/xvfb_session.h"
#include "tools/main-job/processes.h"

namespace tal::mainjob::bench {

inline constexpr int kWait = 30000;

// User + system CPU seconds from a stat file: /proc/PID/stat for all threads, /proc/PID/task/TID/stat for one.
double cpuSeconds(const std::string& dir);
double cpuSeconds(pid_t pid);

// A field of /proc/PID/status (the number in front of its unit); 0 when there is none.
long statusField(const std::string& dir, const std::string& name);
long statusField(pid_t pid, const std::string& name);

// Context switches of all the process's threads.
long switches(pid_t pid);

struct Task {
  std::string name;  // comm: what the thread called itself, or what it inherited from its creator
  double cpu = 0;
  long switches = 0;
};
// The process's threads by thread id.
std::map<std::string, Task> tasks(pid_t pid);

// What each thread name spent between two readings, per second; a thread that started between them counts
// from zero.
std::map<std::string, double> perName(const std::map<std::string, Task>& before,
                                      const std::map<std::string, Task>& after, double seconds,
                                      double (*of)(const Task&));
// "name=value name=value …"
std::string label(const std::map<std::string, double>& byName, int decimals);

// The test box and the helper as processes on loopback (the helper on `display` when one is given).
struct Road {
  TempDir dir;
  std::unique_ptr<BoxProcess> box;
  std::unique_ptr<HelperProcess> helper;
  bool start(const std::string& display);
  bool link();
  ~Road();
};

// A private display with a window of moving bars at the top left, the helper linked to the test box and
// presenting that window (picked by a click at its middle).
struct Presenting {
  std::unique_ptr<platform::workspace::testing::XvfbSession> x;
  Road road;
  pid_t client = -1;  // the window's program, which takes commands on its standard input
  // An error text when a step fails. `screen` as Xvfb takes it; `args` adds options of the test client.
  std::optional<std::string> start(const std::string& screen, int width, int height, std::vector<std::string> args);
};

}  // namespace tal::mainjob::bench
