#include "bench/main-job/presenting.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/task_cpu.h"

namespace tal::mainjob::bench {

using platform::workspace::testing::XvfbSession;

double cpuSeconds(const std::string& dir) {
  return tal::base::testing::taskCpuSeconds(dir);
}

double cpuSeconds(pid_t pid) {
  return cpuSeconds("/proc/" + std::to_string(pid));
}

long statusField(const std::string& dir, const std::string& name) {
  std::ifstream f(dir + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

long statusField(pid_t pid, const std::string& name) {
  return statusField("/proc/" + std::to_string(pid), name);
}

long switches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += statusField(t.path(), "voluntary_ctxt_switches") + statusField(t.path(), "nonvoluntary_ctxt_switches");
  }
  return n;
}

std::map<std::string, Task> tasks(pid_t pid) {
  std::map<std::string, Task> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    Task task;
    std::getline(comm, task.name);
    task.cpu = cpuSeconds(t.path());
    task.switches =
        statusField(t.path(), "voluntary_ctxt_switches") + statusField(t.path(), "nonvoluntary_ctxt_switches");
    out[t.path().filename()] = task;
  }
  return out;
}

std::map<std::string, double> perName(const std::map<std::string, Task>& before,
                                      const std::map<std::string, Task>& after, double seconds,
                                      double (*of)(const Task&)) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    out[t.name] += (of(t) - (was == before.end() ? 0 : of(was->second))) / seconds;
  }
  return out;
}

std::string label(const std::map<std::string, double>& byName, int decimals) {
  std::string out;
  for (const auto& [name, value] : byName) {
    char part[64];
    std::snprintf(part, sizeof part, "%s=%.*f", name.c_str(), decimals, value);
    out += (out.empty() ? "" : " ") + std::string(part);
  }
  return out;
}

bool Road::start(const std::string& display) {
  auto b = Child::spawn(TAL_TEST_BOX, {"--http", "--no-tone"}, {}, dir.path() + "/box.err");
  if (!b) return false;
  box = std::make_unique<BoxProcess>(std::move(b), nullptr);
  if (!box->started(kWait)) return false;
  std::vector<std::string> env{"HOME=" + dir.path()};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  auto h = Child::spawn(TAL_HELPER, {}, env, dir.path() + "/helper.err");
  if (!h) return false;
  helper = std::make_unique<HelperProcess>(std::move(h), nullptr);
  return helper->waitFor(R"("type":"room_hello")", kWait).has_value();
}

bool Road::link() {
  helper->command(linkCommand(box->address(), box->code()));
  return helper->waitFor(R"("type":"room_linked")", kWait).has_value();
}

Road::~Road() {
  if (helper) {
    helper->child().closeInput();
    helper->child().waitExit(kWait);
  }
  if (box) {
    box->child().write("quit");
    box->child().waitExit(kWait);
  }
}

std::optional<std::string> Presenting::start(const std::string& screen, int width, int height,
                                             std::vector<std::string> args) {
  std::string why;
  // openbox now and then quits as it starts on a busy machine; a fresh display usually does.
  for (int attempt = 0; attempt < 3 && !x; ++attempt) {
    x = XvfbSession::start(true, &why, screen);
  }
  if (!x) return "no X display: " + why;
  args.insert(args.begin(), {"TalBench", "--bars", "--animate"});
  args.insert(args.end(), {"--geometry", fmt::format("{}x{}+0+0", width, height)});
  client = x->spawnWithInput(TAL_X11_TEST_CLIENT, args);
  if (!x->waitForManagedClient(client)) return "no window";
  if (!road.start(x->display()) || !road.link()) return "no link";
  road.helper->command(R"({"cmd":"room_present","on":true})");
  if (!x->waitForPointerGrab()) return "no picker";
  x->click(width / 2, height / 2);
  if (!road.helper->waitFor(R"("state":"presenting")", kWait)) return "not presenting";
  return std::nullopt;
}

}  // namespace tal::mainjob::bench
