// tal-main-job: the main job on this machine, for `make demo`. Starts a private Xvfb with openbox and a
// window painting moving colour bars, the test box on loopback and talvane-pontiq in live mode; links
// with the box's typed address and code, presents the window (picked with a synthetic click), lets it
// run while printing the helper's frames as text beside the box's log, then leaves and ends both.
//
//   tal-main-job BUILD_DIR SNAPSHOT.png [SECONDS]
//
// Exits 0 when every step worked and the box decoded a picture that is not one flat colour.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/workspace/testing/xvfb_session.h"
#include "tools/main-job/processes.h"

namespace {

using namespace tal::mainjob;
using platform::workspace::testing::XvfbSession;

constexpr int kWait = 30000;

int fail(const std::string& why) {
  std::printf("== FAILED: %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

void step(const std::string& what) {
  std::printf("== %s\n", what.c_str());
  std::fflush(stdout);
}

void echo(const char* who, const std::string& line) {
  std::printf("%s | %s\n", who, line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tal-main-job BUILD_DIR SNAPSHOT.png [SECONDS]\n");
    return 2;
  }
  const std::string build = argv[1], snapshot = argv[2];
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  TempDir dir;

  step("a private X display (Xvfb + openbox) with a window painting moving colour bars");
  std::string why;
  // openbox now and then quits as it starts on a busy machine; a fresh display usually does.
  std::unique_ptr<XvfbSession> x;
  for (int attempt = 0; attempt < 3 && !x; ++attempt) x = XvfbSession::start(true, &why);
  if (!x) return fail("no X display: " + why);
  const pid_t window = x->spawn(build + "/platform/workspace/x11_test_client",
                                {"TalvaneDemo", "--bars", "--animate", "--geometry", "640x360+100+100"});
  if (window < 0 || !x->waitForManagedClient(window)) return fail("the window did not appear");
  std::printf("   display %s, window 640x360 at (100,100)\n", x->display().c_str());

  step("the test box on loopback (its address, pin, pairing code and authority fingerprint)");
  auto boxChild = Child::spawn(build + "/tools/test-box/tal-test-box", {"--http", "--snapshot", snapshot}, {},
                               dir.path() + "/box.err");
  if (!boxChild) return fail("tal-test-box did not start");
  BoxProcess box(std::move(boxChild), [](const std::string& l) { echo("box   ", l); });
  if (!box.started(kWait)) return fail("the box did not get ready");

  step("talvane-pontiq in live mode, its frames printed by tal-frames");
  auto helperChild = Child::spawn(
      "/bin/sh",
      {"-c", "exec \"$0\" | \"$1\"", build + "/pontiq/app/talvane-pontiq", build + "/tools/frames/tal-frames"},
      {"DISPLAY=" + x->display(), "HOME=" + dir.path()}, dir.path() + "/helper.err");
  if (!helperChild) return fail("talvane-pontiq did not start");
  HelperProcess helper(
      std::move(helperChild), [](const std::string& l) { echo("helper", l); }, true);
  if (!helper.waitFor(R"("type":"room_hello")", kWait)) return fail("the helper said no hello");

  step(fmt::format("room_link to the typed address {} with the code {}", box.address(), box.code()));
  helper.command(linkCommand(box.address(), box.code()));
  if (!helper.waitFor(R"("type":"room_linked")", kWait)) return fail("no link");

  step("room_present: the picker is up; a synthetic click (XTest) picks the window");
  helper.command(R"({"cmd":"room_present","on":true})");
  if (!x->waitForPointerGrab()) return fail("the window picker did not come up");
  x->click(100 + 320, 100 + 180);
  if (!helper.waitFor(R"({"state":"presenting","type":"room_present_state"})", kWait)) return fail("not presenting");

  step(fmt::format("presenting for {} s", seconds));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    helper.pumpFor(50);
    box.pumpFor(50);
  }
  const auto picture = box.ask("picture", kWait);
  if (!picture) return fail("the box did not answer");
  std::printf("   %s\n", picture->c_str());
  if (picture->find("decoded=0 ") != std::string::npos) return fail("the box decoded no picture");
  if (picture->find(" levels=1 ") != std::string::npos) return fail("the box's picture is one flat colour");

  step("room_leave, then the helper's input ends");
  helper.command(R"({"cmd":"room_leave"})");
  if (!helper.waitFor(R"("reason":"left","type":"room_closed")", kWait)) return fail("the leave did not close");
  helper.child().closeInput();
  helper.pumpFor(2000);
  if (helper.child().waitExit(kWait) != 0) return fail("the helper did not end cleanly");

  step("the box ends and writes its snapshot");
  box.child().write("quit");
  if (!box.waitFor("snapshot " + snapshot, kWait)) return fail("no snapshot");
  if (box.child().waitExit(kWait) != 0) return fail("the box did not end cleanly");
  step("the window as the box received it: " + snapshot);
  return 0;
}
