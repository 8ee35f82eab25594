#include "sidecar/core/app_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process/proc_process_info.h"
#include "platform/process/sim_process_info.h"
#include "platform/workspace/sim_workspace.h"

namespace sidecar::core {
namespace {

using platform::bundle::Bundle;
using platform::bundle::SimBundleReader;
using platform::process::SimProcessInfo;
using platform::workspace::SimWorkspace;

TEST(AppIdentity, OutermostBundlePath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Applications/A.app/Contents/Frameworks/B.app/Contents/MacOS/B", "/Applications/A.app"},
      {"/usr/bin/tool", std::nullopt},
      {"/x/.app/Contents/MacOS/y", std::nullopt},  // a piece that is only ".app" does not count
      {"/x/.app/B.app/y", "/x/.app/B.app"},
      {"A.app/Contents", "A.app"},
      {"/A.app", "/A.app"},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(AppIdentity::outermostAppBundlePath(path), expected) << path;
}

TEST(AppIdentity, OwnerOfAHelper) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"com.example.app.helper", "com.example.app"},
      {"com.example.app.Helper.Renderer", "com.example.app"},
      {"com.example.app.HELPER", "com.example.app"},
      {"com.helper", std::nullopt},  // the second piece
      {"helper.com.example", std::nullopt},
      {"com..example.helper", "com.example"},  // empty pieces are dropped
      {"com.example.helpers", std::nullopt},
      {"com.example.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(AppIdentity::ownerBundleID(id), expected) << id;
}

TEST(AppIdentity, BundleNamesAndIdentifiers) {
  SimProcessInfo processes;
  SimWorkspace workspace;
  SimBundleReader bundles;
  bundles.bundles["/Applications/Meeting.app"] = {"com.example.meeting",
                                                  std::map<std::string, std::string>{{"CFBundleDisplayName", ""},
                                                                                     {"CFBundleName", "Meeting Tool"}}};
  bundles.bundles["/Applications/Display.app"] = {"", std::map<std::string, std::string>{
                                                          {"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Plain"}}};
  bundles.bundles["/Applications/Bare.app"] = {std::nullopt, std::nullopt};  // no information dictionary
  AppIdentity id(processes, workspace, bundles);

  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"/Applications/Meeting.app", "Meeting Tool"},
      {"/Applications/Display.app", "Shown"},
      {"/Applications/Bare.app", "Bare"},
      {"/x/Some.app", "Some"},  // cannot be opened: the folder's name
      {"/x/.app", std::nullopt},
      {"/x/Some", std::nullopt},
  };
  for (const auto& [path, expected] : names) EXPECT_EQ(id.appBundleName(path), expected) << path;
  EXPECT_EQ(id.appBundleID("/Applications/Meeting.app"), "com.example.meeting");
  EXPECT_EQ(id.appBundleID("/Applications/Display.app"), std::nullopt);  // empty
  EXPECT_EQ(id.appBundleID("/x/Some.app"), std::nullopt);

  workspace.applications = {{10, "com.example.meeting", std::nullopt, false},
                            {11, "com.example.meeting", "", false},
                            {12, "com.example.meeting", "Meeting", false},
                            {13, "com.example.meeting", "Later", false}};
  EXPECT_EQ(id.runningAppName("com.example.meeting"), "Meeting");
  EXPECT_EQ(id.runningAppName("com.example.other"), std::nullopt);
}

TEST(AppIdentity, Ancestry) {
  SimProcessInfo processes;
  SimWorkspace workspace;
  SimBundleReader bundles;
  processes.add(50, {1, "/sbin/launchd-child", "child"});
  processes.add(100, {50, "/usr/bin/host", "host"});
  processes.add(200, {100, "/usr/bin/sh", "sh"});
  processes.add(300, {200, "/usr/lib/app/\xff\xfe-bin", "bin"});
  AppIdentity id(processes, workspace, bundles);

  EXPECT_EQ(id.parentPID(200), 100);
  EXPECT_EQ(id.parentPID(50), std::nullopt);  // a child of process 1
  EXPECT_EQ(id.parentPID(9999), std::nullopt);
  struct Case {
    int32_t pid, ancestor;
    int depth;
    bool expected;
  };
  const Case cases[] = {
      {300, 300, 0, true}, {300, 200, 0, false}, {300, 200, 1, true}, {300, 100, 1, false},
      {300, 100, 2, true}, {300, 50, 16, true},  {300, 1, 16, false},  {9999, 100, 16, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id.isDescendant(c.pid, c.ancestor, c.depth), c.expected) << c.pid << " " << c.ancestor << " " << c.depth;
  }
  EXPECT_EQ(id.executablePath(300), "/usr/lib/app/\xEF\xBF\xBD\xEF\xBF\xBD-bin");
  EXPECT_EQ(id.executablePath(9999), std::nullopt);
  EXPECT_EQ(id.shortName(200), "sh");
  EXPECT_EQ(id.shortName(9999), std::nullopt);

  // The kernel's own answers for this process.
  platform::process::ProcProcessInfo proc;
  AppIdentity real(proc, workspace, bundles);
  EXPECT_EQ(real.parentPID(getpid()), getppid() > 1 ? std::optional<int32_t>(getppid()) : std::nullopt);
  EXPECT_TRUE(real.isDescendant(getpid(), getppid(), 1));
  EXPECT_TRUE(real.executablePath(getpid()).has_value());
}

TEST(AppIdentity, InvalidUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xA4 mic", "\xF0\x9F\x8E\xA4 mic"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(AppIdentity::validUtf8(in), out);
}

}  // namespace
}  // namespace sidecar::core
