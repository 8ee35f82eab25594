// The window locator: reading window records, widening the owner set, picking the window, and a
// search on a real X desktop.

#include "sidecar/core/window_locator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/process/proc_process_info.h"
#include "platform/process/sim_process_info.h"
#include "platform/windows/sim_window_list.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/sim_workspace.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "platform/workspace/x11_workspace.h"

namespace sidecar::core {
namespace {

namespace pw = platform::windows;
using WindowLocator::Window;
using pw::Bounds;
using pw::Record;

Record record(std::optional<pw::Value> pid, std::optional<pw::Value> bounds, std::optional<pw::Value> layer,
              std::optional<pw::Value> alpha) {
  Record r;
  if (pid) r.emplace(pw::kWindowOwnerPID, *pid);
  if (bounds) r.emplace(pw::kWindowBounds, *bounds);
  if (layer) r.emplace(pw::kWindowLayer, *layer);
  if (alpha) r.emplace(pw::kWindowAlpha, *alpha);
  return r;
}

TEST(WindowLocator, WindowFromRecord) {
  const pw::Value box = pw::boundsRecord(10, 20, 640, 480);
  Record noHeight = pw::boundsRecord(10, 20, 640, 480);
  noHeight.erase("Height");
  struct Case {
    const char* name;
    Record r;
    std::optional<Window> want;
  };
  const Case cases[] = {
      {"complete", record(42, box, 3, 0.5), Window{42, 3, 0.5, {10, 20, 640, 480}}},
      {"no layer is the normal layer", record(42, box, std::nullopt, 0.5), Window{42, 0, 0.5, {10, 20, 640, 480}}},
      {"text layer is the normal layer", record(42, box, "3", 0.5), Window{42, 0, 0.5, {10, 20, 640, 480}}},
      {"no alpha is opaque", record(42, box, 0, std::nullopt), Window{42, 0, 1.0, {10, 20, 640, 480}}},
      {"text alpha is opaque", record(42, box, 0, "0.2"), Window{42, 0, 1.0, {10, 20, 640, 480}}},
      {"no owner", record(std::nullopt, box, 0, 1.0), std::nullopt},
      {"text owner", record("42", box, 0, 1.0), std::nullopt},
      {"owner out of 32-bit range", record(int64_t{1} << 40, box, 0, 1.0), std::nullopt},
      {"no bounds", record(42, std::nullopt, 0, 1.0), std::nullopt},
      {"bounds not a record", record(42, 640, 0, 1.0), std::nullopt},
      {"bounds without a height", record(42, noHeight, 0, 1.0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowLocator::window(c.r), c.want) << c.name;
}

TEST(WindowLocator, PickTakesTheFirstQualifyingWindow) {
  const std::set<int32_t> owners{7, 8};
  const Bounds big{0, 0, 800, 600};
  const Bounds other{5, 5, 900, 700};
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::optional<Bounds> want;
  };
  const Case cases[] = {
      {"exactly the minimum size", {{7, 0, 1.0, {1, 2, 400, 300}}}, Bounds{1, 2, 400, 300}},
      {"half a point too narrow", {{7, 0, 1.0, {1, 2, 399.5, 300}}}, std::nullopt},
      {"half a point too low", {{7, 0, 1.0, {1, 2, 400, 299.5}}}, std::nullopt},
      {"negative extent taken as its size", {{7, 0, 1.0, {500, 400, -400, -300}}}, Bounds{500, 400, -400, -300}},
      {"alpha 0.01 is invisible", {{7, 0, 0.01, big}}, std::nullopt},
      {"alpha just above 0.01", {{7, 0, 0.011, big}}, big},
      {"front-most floating panel passed over", {{7, 3, 1.0, other}, {7, 0, 1.0, big}}, big},
      {"a panel alone never qualifies", {{7, 3, 1.0, other}, {7, -1, 1.0, other}}, std::nullopt},
      {"another process's window passed over", {{9, 0, 1.0, other}, {8, 0, 1.0, big}}, big},
      {"nearer of two qualifying wins", {{8, 0, 1.0, other}, {7, 0, 1.0, big}}, other},
      {"no windows", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowLocator::pick(c.windows, owners), c.want) << c.name;
}

TEST(WindowLocator, OwnersWidenFromTheProcess) {
  using Set = std::set<int32_t>;
  platform::process::SimProcessInfo procs;
  // 500 → 400 → 300 → 1 (the launch daemon)
  procs.add(500, {400, "", "tool"});
  procs.add(400, {300, "", "shell"});
  procs.add(300, {1, "", "app"});
  // A chain that loops: 10 → 11 → 12 → 10
  procs.add(10, {11, "", "a"});
  procs.add(11, {12, "", "b"});
  procs.add(12, {10, "", "c"});
  // A chain longer than the walk: 1000 → 1001 → ... → 1030
  for (int32_t p = 1000; p < 1030; ++p) procs.add(p, {p + 1, "", "deep"});
  procs.add(60, {0, "", "orphan"});
  procs.setResponsible(60, 61);
  procs.setResponsible(300, 300);
  procs.add(70, {1, "", "x"});
  procs.setResponsible(70, 1);

  platform::workspace::SimWorkspace ws;
  ws.applications = {{900, "com.example.app", "App", false}, {901, "com.example.app", "App", false},
                     {902, "com.example.other", "Other", false}, {903, std::nullopt, "None", false}};

  Set deep;
  for (int32_t p = 1000; p <= 1016; ++p) deep.insert(p);

  struct Case {
    const char* name;
    int32_t pid;
    std::optional<std::string> bundleID;
    Set want;
  };
  const Case cases[] = {
      {"ancestors up to, not including, process 1", 500, std::nullopt, {500, 400, 300}},
      {"a loop ends at the first repeat", 10, std::nullopt, {10, 11, 12}},
      {"at most 16 parents", 1000, std::nullopt, deep},
      {"an unreadable process is alone", 77, std::nullopt, {77}},
      {"the responsible process", 60, std::nullopt, {60, 61}},
      {"a responsible process below 2 is left out", 70, std::nullopt, {70}},
      {"every running instance of the bundle id", 77, "com.example.app", {77, 900, 901}},
      {"an empty bundle id adds nothing", 77, "", {77}},
      {"an unknown bundle id adds nothing", 77, "com.example.none", {77}},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowLocator::owners(procs, ws, c.pid, c.bundleID), c.want) << c.name;

  procs.setResponsibleLookupAvailable(false);
  EXPECT_EQ(WindowLocator::owners(procs, ws, 60, std::nullopt), (Set{60}));
}

TEST(WindowLocator, LocateOnAScriptedDesktop) {
  pw::SimWindowList list;
  platform::process::SimProcessInfo procs;
  platform::workspace::SimWorkspace ws;
  procs.add(500, {300, "", "helper"});  // owns no window; its parent does
  procs.add(300, {1, "", "app"});
  ws.applications = {{800, "com.example.app", "App", false}};

  list.open({.pid = 800, .bounds = {0, 0, 1024, 768}});                            // another instance, behind
  list.open({.pid = 300, .bounds = {40, 50, 800, 600}});                           // the parent's window
  list.open({.pid = 300, .bounds = {60, 70, 200, 100}});                           // too small
  list.open({.pid = 300, .bounds = {0, 0, 1200, 900}, .layer = 8});               // floating panel
  list.open({.pid = 300, .bounds = {0, 0, 1200, 900}, .alpha = 0.0});             // invisible
  list.open({.pid = 300, .bounds = {0, 0, 1200, 900}, .desktopElement = true});  // desktop element
  list.insertRecord(record("300", pw::boundsRecord(0, 0, 1200, 900), 0, 1.0));    // unusable owner

  EXPECT_EQ(WindowLocator::locate(list, procs, ws, 500, std::nullopt), (Bounds{40, 50, 800, 600}));
  // An unrelated pid finds the other instance through the bundle id.
  EXPECT_EQ(WindowLocator::locate(list, procs, ws, 4242, "com.example.app"), (Bounds{0, 0, 1024, 768}));
  EXPECT_EQ(WindowLocator::locate(list, procs, ws, 4242, std::nullopt), std::nullopt);

  list.setFailing(true);
  EXPECT_EQ(WindowLocator::locate(list, procs, ws, 500, std::nullopt), std::nullopt);
}

// --- X11 -----------------------------------------------------------------------------------------

using platform::workspace::testing::eventually;

// The children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  platform::process::ProcProcessInfo info;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (info.parentPid(pid) == parent) out.push_back(pid);
  }
  return out;
}

class X11WindowLocatorTest : public platform::workspace::testing::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    list_ = pw::X11WindowList::open(session_->display().c_str());
    workspace_ = platform::workspace::X11Workspace::open(session_->display().c_str());
    ASSERT_TRUE(list_ && workspace_);
  }
  void TearDown() override {
    for (pid_t p : clients_) session_->kill(p);
    for (pid_t p : others_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, WNOHANG);
    }
  }

  pid_t client(const std::vector<std::string>& args) {
    const pid_t p = session_->spawnWithInput(TAL_X11_TEST_CLIENT, args);
    clients_.push_back(p);
    return p;
  }

  // A test client that has a child process of its own: the shell starts the child, then becomes
  // the client.
  std::pair<pid_t, pid_t> clientWithChild(const std::string& args) {
    const pid_t p = session_->spawnWithInput(
        "/bin/sh", {"-c", "sleep 120 & exec \"$0\" " + args, TAL_X11_TEST_CLIENT});
    clients_.push_back(p);
    pid_t child = 0;
    eventually([&] {
      const auto c = childrenOf(p);
      if (c.empty()) return false;
      child = c.front();
      return true;
    });
    if (child > 0) others_.push_back(child);
    return {p, child};
  }

  std::optional<Bounds> locate(int32_t pid, const std::optional<std::string>& bundleID = std::nullopt) {
    return WindowLocator::locate(*list_, procs_, *workspace_, pid, bundleID);
  }

  std::unique_ptr<pw::X11WindowList> list_;
  std::unique_ptr<platform::workspace::X11Workspace> workspace_;
  platform::process::ProcProcessInfo procs_;
  std::vector<pid_t> clients_;
  std::vector<pid_t> others_;
};


TEST_F(X11WindowLocatorTest, FindsTheLargeWindowThroughTheParent) {
  const auto [big, child] = clientWithChild("LocBig --geometry 800x600+50+40");
  ASSERT_GT(child, 0);
  const pid_t small = client({"LocSmall", "--geometry", "300x200+100+100"});
  ASSERT_TRUE(session_->waitForManagedClient(big));
  ASSERT_TRUE(session_->waitForManagedClient(small));

  // The child owns no window; its parent's large one is the answer.
  EXPECT_TRUE(eventually([&] { return locate(child) == Bounds{50, 40, 800, 600}; }));
  // The small window, in front and found through its class, is too small to count.
  EXPECT_TRUE(eventually([&] { return locate(child, "LocSmall") == Bounds{50, 40, 800, 600}; }));

  // A dock and an always-on-top window of the same family, in front and large, are passed over.
  const pid_t dock = client({"LocBig", "--type", "dock", "--geometry", "1000x700+0+0"});
  const pid_t above = client({"LocBig", "--above", "--geometry", "1000x700+10+10"});
  ASSERT_TRUE(eventually([&] {
    const auto records = list_->list({});
    if (!records) return false;
    int seen = 0;
    for (const auto& r : *records) {
      const auto pid = pw::numberAt(r, pw::kWindowOwnerPID);
      seen += pid == static_cast<double>(dock) || pid == static_cast<double>(above) ? 1 : 0;
    }
    return seen == 2;
  }));
  // Both belong to the family through the class, so only their layers keep them out.
  EXPECT_TRUE(eventually([&] { return WindowLocator::owners(procs_, *workspace_, child, "LocBig").contains(above); }));
  EXPECT_TRUE(eventually([&] { return locate(child, "LocBig") == Bounds{50, 40, 800, 600}; }));
  // An unrelated process finds nothing.
  EXPECT_EQ(locate(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace sidecar::core
