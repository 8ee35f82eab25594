// The main job as separate processes: talvane-pontiq in live mode against tal-test-box on loopback, the
// window it presents painted by an X client under a private Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/workspace/testing/xvfb_session.h"
#include "tools/main-job/processes.h"

namespace tal::mainjob {
namespace {

using platform::workspace::testing::XvfbSession;

constexpr int kWait = 30000;  // ms; every wait is bounded (sanitized builds are slow)

class MainJob : public ::testing::Test {
 protected:
  void startBox(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--http");
    auto child = Child::spawn(TAL_TEST_BOX, args, {}, dir.path() + "/box.err");
    ASSERT_TRUE(child) << "tal-test-box did not start";
    box = std::make_unique<BoxProcess>(std::move(child), nullptr);
    ASSERT_TRUE(box->started(kWait)) << "the box printed no address and code";
  }
  void startHelper(std::vector<std::string> env = {}) {
    env.push_back("HOME=" + dir.path());
    auto child = Child::spawn(TAL_HELPER, {}, env, dir.path() + "/helper.err");
    ASSERT_TRUE(child) << "talvane-pontiq did not start";
    helper = std::make_unique<HelperProcess>(std::move(child), nullptr);
    ASSERT_TRUE(helper->waitFor(R"("type":"room_hello")", kWait)) << helperText();
  }
  void link() {
    ASSERT_TRUE(helper->command(linkCommand(box->address(), box->code())));
    ASSERT_TRUE(helper->waitFor(R"("type":"room_linked")", kWait)) << helperText();
  }
  // The helper leaves, its input ends and it exits 0.
  void leaveAndEnd() {
    ASSERT_TRUE(helper->command(R"({"cmd":"room_leave"})"));
    EXPECT_TRUE(helper->waitFor(R"({"reason":"left","type":"room_closed"})", kWait)) << helperText();
    helper->child().closeInput();
    EXPECT_TRUE(helper->waitFor("room_link.shutdown reason=stdin-closed", kWait)) << helperText();
    helper->pumpFor(0);
    EXPECT_EQ(helper->child().waitExit(kWait), 0);
  }
  std::string helperText() const {
    std::string all;
    for (const auto& l : helper->lines()) all += l + "\n";
    return all;
  }
  void TearDown() override {
    if (box) {
      box->child().write("quit");
      box->child().waitExit(kWait);
    }
  }

  TempDir dir;
  std::unique_ptr<BoxProcess> box;
  std::unique_ptr<HelperProcess> helper;
};

TEST_F(MainJob, AWrongCodeIsRefusedAndTheBoxSeesNoSession) {
  startBox();
  startHelper();
  ASSERT_TRUE(helper->command(linkCommand(box->address(), box->code() == "111111" ? "222222" : "111111")));
  const auto error = helper->waitFor(R"("type":"room_error")", kWait);
  ASSERT_TRUE(error) << helperText();
  EXPECT_EQ(*error, R"(E {"code":"code-invalid","op":"link","type":"room_error"})");
  EXPECT_EQ(box->ask("seen", kWait), "seen sessions=0 live=0 screen=0 speaker=0 leave=0 closed=0");
}

TEST_F(MainJob, EachReasonTheBoxClosesWithReachesTheHelper) {
  startBox();
  const struct {
    const char* box;
    const char* event;
  } cases[] = {
      {"released", R"("detail":"bye","reason":"released","type":"room_closed"})"},
      {"revoked", R"("detail":"bye","reason":"revoked","type":"room_closed"})"},
      // A newer grant epoch, with no hand-off under way: the link ends.
      {"superseded", R"("detail":"bye","reason":"superseded","type":"room_closed"})"},
      // The box runs its clock past the grant it issued.
      {"expired", R"("detail":"bye","reason":"expired","type":"room_closed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    startHelper();
    link();
    ASSERT_EQ(box->ask(std::string("close ") + c.box, kWait), "ok");
    EXPECT_TRUE(helper->waitFor(c.event, kWait)) << helperText();
    helper->child().closeInput();
    EXPECT_EQ(helper->child().waitExit(kWait), 0);
  }
}

TEST_F(MainJob, AnAcceptedOfferHandsTheLinkToANewSessionAndTheOldOneEndsSuperseded) {
  startBox();
  startHelper();
  link();
  ASSERT_EQ(box->ask("supersede on", kWait), "ok");
  ASSERT_EQ(box->ask("offer 7 60", kWait), "ok");
  ASSERT_TRUE(helper->waitFor(R"("offer":7)", kWait)) << helperText();
  ASSERT_TRUE(helper->command(R"({"cmd":"room_accept","offer":7,"scopes":["mic","speaker"]})"));
  EXPECT_TRUE(helper->waitFor(R"({"reason":"superseded","type":"room_closed"})", kWait)) << helperText();
  EXPECT_TRUE(helper->waitFor(R"("type":"room_linked")", kWait)) << helperText();
  helper->pumpFor(500);
  const auto seen = box->ask("seen", kWait);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("sessions=2 live=1"), std::string::npos) << *seen;
  leaveAndEnd();
}

TEST_F(MainJob, APresentedWindowIsDecodedAtTheBoxWhileTheBoxPlaysTheRoomTone) {
  std::string why;
  // openbox now and then quits as it starts on a busy machine; a fresh display usually does.
  std::unique_ptr<XvfbSession> x;
  for (int attempt = 0; attempt < 3 && !x; ++attempt) x = XvfbSession::start(true, &why);
  if (!x) GTEST_SKIP() << "no X test session: " << why;
  const pid_t window = x->spawn(TAL_X11_TEST_CLIENT, {"TalBars", "--bars", "--geometry", "640x360+100+100"});
  ASSERT_TRUE(x->waitForManagedClient(window));

  const std::string snapshot = dir.path() + "/box.png";
  startBox({"--snapshot", snapshot});
  startHelper({"DISPLAY=" + x->display()});
  link();
  ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":true})"));
  ASSERT_TRUE(x->waitForPointerGrab()) << helperText();
  x->click(100 + 320, 100 + 180);
  ASSERT_TRUE(helper->waitFor(R"({"state":"presenting","type":"room_present_state"})", kWait)) << helperText();

  // Pictures decoded at the box, of the window's size and not one flat colour.
  std::string picture;
  for (int i = 0; i < 100; ++i) {
    picture = box->ask("picture", kWait).value_or("");
    if (picture.find("size=640x360") != std::string::npos && picture.find(" levels=1 ") == std::string::npos &&
        picture.find(" levels=0 ") == std::string::npos && picture.find("audio_out=0 ") == std::string::npos) {
      break;
    }
    box->pumpFor(100);
  }
  EXPECT_NE(picture.find("size=640x360"), std::string::npos) << picture << "\n" << helperText();
  EXPECT_EQ(picture.find("decoded=0 "), std::string::npos) << picture;
  EXPECT_EQ(picture.find(" levels=1 "), std::string::npos) << picture;
  EXPECT_EQ(picture.find(" refused=0 "), picture.find(" refused=")) << picture;
  EXPECT_EQ(picture.find("audio_out=0 "), std::string::npos) << picture;

  leaveAndEnd();
  const auto seen = box->ask("seen", kWait);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find(" leave=1 "), std::string::npos) << *seen;
  box->child().write("quit");
  EXPECT_TRUE(box->waitFor("snapshot " + snapshot, kWait));
  EXPECT_EQ(box->child().waitExit(kWait), 0);
  EXPECT_GT(std::filesystem::file_size(snapshot), 1000u);
}

}  // namespace
}  // namespace tal::mainjob
