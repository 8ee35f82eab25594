// The main job as separate processes: talvane-pontiq in live mode against tal-test-box on loopback, the
// window it presents painted by an X client under a private Xvfb.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/testing/audio_checks.h"
#include "platform/netif/testing/private_namespace.h"
#include "platform/service/unix_service.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "pontiq/audio/room_audio_client.h"
#include "tools/main-job/processes.h"

namespace tal::mainjob {
namespace {

using platform::workspace::testing::XvfbSession;

constexpr int kWait = 30000;  // ms; every wait is bounded (sanitized builds are slow)

// The room-audio service where the helper looks for it, inside this test's own mount namespace:
// empty file systems over the runtime directory and over the installed helper's directory, and the
// stand-in copied there by root with an installed program's mode. The helper's peer check holds
// against it unchanged. The mounts go with the object (and in any case with the namespace).
class StagedService {
 public:
  // Nothing when a mount fails; `why` says which.
  static std::unique_ptr<StagedService> stage(const std::string& scratch, std::string* why) {
    std::unique_ptr<StagedService> s(new StagedService(scratch));
    const std::filesystem::path installed(TAL_ROOM_AUDIO_HELPER_PATH);
    if (!s->emptyDirectory(platform::service::systemRuntimeDirectory(), why) ||
        !s->emptyDirectory(installed.parent_path(), why)) {
      return nullptr;
    }
    std::error_code ec;
    std::filesystem::copy_file(TAL_FAKE_ROOM_AUDIO_SERVICE, installed, ec);
    if (ec || ::chmod(installed.c_str(), 0755) != 0) {
      *why = "copying the stand-in to " + installed.string() + ": " + ec.message();
      return nullptr;
    }
    return s;
  }
  ~StagedService() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  static std::string socket() {
    return platform::service::systemRuntimeDirectory() + "/" +
           std::string(pontiq::audio::RoomAudioClient::kServiceName);
  }

 private:
  explicit StagedService(std::string scratch) : scratch_(std::move(scratch)) {}

  bool mount(const std::string& target, const char* type, const std::string& options, std::string* why) {
    if (::mount(type, target.c_str(), type, 0, options.c_str()) != 0) {
      *why = std::string("mount ") + type + " on " + target + ": " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(target);
    return true;
  }

  // An empty tmpfs at `dir`. A directory that does not exist is made in an overlay of its nearest
  // ancestor, which leaves what that ancestor holds in sight.
  bool emptyDirectory(const std::filesystem::path& dir, std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::path ancestor = dir.parent_path();
      while (!ancestor.empty() && !std::filesystem::is_directory(ancestor, ec)) ancestor = ancestor.parent_path();
      if (ancestor.empty()) {
        *why = "no directory above " + dir.string();
        return false;
      }
      const std::string layer = scratch_ + "/layer" + std::to_string(mounts_.size());
      std::filesystem::create_directories(layer, ec);
      if (!mount(layer, "tmpfs", "mode=0755", why)) return false;
      std::filesystem::create_directories(layer + "/upper", ec);
      std::filesystem::create_directories(layer + "/work", ec);
      if (!mount(ancestor, "overlay",
                 "lowerdir=" + ancestor.string() + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work", why)) {
        return false;
      }
      std::filesystem::create_directories(dir, ec);
    }
    return mount(dir, "tmpfs", "mode=0755", why);
  }

  std::string scratch_;
  std::vector<std::string> mounts_;
};

// The strongest frequency of `samples` (48 kHz) between 100 Hz and 2 kHz, to the nearest 2 Hz.
double dominantHz(std::span<const float> samples) {
  double best = 0, bestHz = 0;
  for (double hz = 100; hz <= 2000; hz += 2) {
    const double a = platform::audio::testing::goertzel(samples, hz, 48000);
    if (a > best) {
      best = a;
      bestHz = hz;
    }
  }
  return bestHz;
}

class MainJob : public ::testing::Test {
 protected:
  void startBox(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--http");
    auto child = Child::spawn(TAL_TEST_BOX, args, {}, dir.path() + "/box.err");
    ASSERT_TRUE(child) << "tal-test-box did not start";
    box = std::make_unique<BoxProcess>(std::move(child), nullptr);
    ASSERT_TRUE(box->started(kWait)) << "the box printed no address and code";
  }
  void startHelper(std::vector<std::string> env = {}, const std::string& program = TAL_HELPER) {
    env.push_back("HOME=" + dir.path());
    auto child = Child::spawn(program, {}, env, dir.path() + "/helper.err");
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
  // Whether the helper wrote `text` in any frame so far, or does within the bound.
  bool helperSaid(const std::string& text) {
    for (int i = 0; i < kWait / 100; ++i) {
      if (helperText().find(text) != std::string::npos) return true;
      helper->pumpFor(100);
    }
    return false;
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
  EXPECT_EQ(box->ask("seen", kWait),
            "seen sessions=0 live=0 screen=0 speaker=0 leave=0 closed=0 present=0 unpresent=0");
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

// One running helper links to one box, leaves and links again, ten times in a row.
TEST_F(MainJob, OneHelperLinksTenTimesInARowToOneBox) {
  startBox();
  startHelper();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(::testing::Message() << "link " << i + 1);
    link();
    ASSERT_TRUE(helper->command(R"({"cmd":"room_leave"})"));
    ASSERT_TRUE(helper->waitFor(R"({"reason":"left","type":"room_closed"})", kWait)) << helperText();
  }
  helper->child().closeInput();
  EXPECT_EQ(helper->child().waitExit(kWait), 0);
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

// The X server of a presentation goes away, once while the window is shown and once while the picker
// is up: each time the presentation ends as failed (its state, and the box told to stop showing this
// computer), the helper stays linked and keeps answering, and once a display is back on the same
// number it presents again. Before that, the presented window is hidden for a while and resized
// meanwhile, which does not end the presentation.
TEST_F(MainJob, APresentationWhoseDisplayGoesFailsAndTheHelperPresentsOnTheDisplayThatComesBack) {
  std::string why;
  std::unique_ptr<XvfbSession> x;
  for (int attempt = 0; attempt < 3 && !x; ++attempt) x = XvfbSession::start(true, &why);
  if (!x) GTEST_SKIP() << "no X test session: " << why;
  const pid_t window =
      x->spawnWithInput(TAL_X11_TEST_CLIENT, {"TalBars", "--bars", "--animate", "--geometry", "640x360+100+100"});
  ASSERT_TRUE(x->waitForManagedClient(window));
  startBox();
  startHelper({"DISPLAY=" + x->display()});
  link();
  const auto seen = [&](const std::string& field) {
    for (int i = 0; i < 100; ++i) {
      const auto s = box->ask("seen", kWait);
      if (s && s->find(" " + field) != std::string::npos) return true;
      box->pumpFor(100);
    }
    return false;
  };
  // Pictures that change at the box after `since` (CLOCK_MONOTONIC nanoseconds).
  const auto changesAfter = [&](int64_t since) {
    for (int i = 0; i < 100; ++i) {
      const auto c = box->ask("changes " + std::to_string(since), kWait);
      if (c && c->find(':') != std::string::npos) return true;
      box->pumpFor(100);
    }
    return false;
  };
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // How the presenter ends a run whose display went: the stream's or the picker's loss of its connection.
  const std::string lost = "room_link.present_ended state=failed reason=stream-domain-talvane.capture-code-2";
  const std::string lostPicking = "room_link.present_ended state=failed reason=picker-domain-talvane.capture-code-2";
  // openbox now and then quits as it starts on a busy machine, as above.
  const auto restart = [&] {
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) up = x->restartServer(&why);
    return up;
  };
  const auto present = [&](int shown) {
    ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":true})"));
    ASSERT_TRUE(helper->waitFor(R"({"state":"picking","type":"room_present_state"})", kWait)) << helperText();
    ASSERT_TRUE(x->waitForPointerGrab()) << helperText();
    x->click(100 + 320, 100 + 180);
    ASSERT_TRUE(helper->waitFor(R"({"state":"presenting","type":"room_present_state"})", kWait)) << helperText();
    ASSERT_TRUE(seen("present=" + std::to_string(shown) + " ")) << helperText();
    ASSERT_TRUE(changesAfter(now())) << helperText();
  };
  ASSERT_NO_FATAL_FAILURE(present(1));

  // Hidden, resized and shown again: the presentation goes on (it ends only as the server goes, below).
  const unsigned long shown = x->clientWindow(window);
  ASSERT_TRUE(x->tell(window, "iconify"));
  ASSERT_TRUE(x->waitForWindowState(shown, false));
  ASSERT_TRUE(x->tell(window, "resize 480 360"));
  ASSERT_TRUE(x->waitForWindowState(shown, false, 480, 360));
  ASSERT_TRUE(x->tell(window, "map"));
  ASSERT_TRUE(x->waitForWindowState(shown, true, 480, 360));
  ASSERT_TRUE(changesAfter(now())) << helperText();

  // The server goes while the window is shown.
  x->killServer();
  ASSERT_TRUE(helper->waitFor(R"({"state":"failed","type":"room_present_state"})", kWait)) << helperText();
  EXPECT_TRUE(helperSaid(lost)) << helperText();
  EXPECT_TRUE(seen("unpresent=1")) << helperText();

  // A display comes back on the same number; its server goes while the picker is up.
  ASSERT_TRUE(restart()) << why;
  ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":true})"));
  ASSERT_TRUE(helper->waitFor(R"({"state":"picking","type":"room_present_state"})", kWait)) << helperText();
  ASSERT_TRUE(x->waitForPointerGrab()) << helperText();
  x->killServer();
  ASSERT_TRUE(helper->waitFor(R"({"state":"failed","type":"room_present_state"})", kWait)) << helperText();
  EXPECT_TRUE(helperSaid(lostPicking)) << helperText();

  // And once more a display: the helper presents on it.
  ASSERT_TRUE(restart()) << why;
  const pid_t again =
      x->spawn(TAL_X11_TEST_CLIENT, {"TalBars", "--bars", "--animate", "--geometry", "640x360+100+100"});
  ASSERT_TRUE(x->waitForManagedClient(again));
  ASSERT_NO_FATAL_FAILURE(present(2));
  leaveAndEnd();
}

// The X server stops answering before a presentation is asked for: the request is answered at once
// (picking), the presentation fails as one that cannot reach its display, and while another waits on
// the silent server the parent's stop and leave are answered within moments.
TEST_F(MainJob, APresentationOnAFrozenDisplayFailsAndTheHelperKeepsAnswering) {
  std::string why;
  std::unique_ptr<XvfbSession> x;
  for (int attempt = 0; attempt < 3 && !x; ++attempt) x = XvfbSession::start(true, &why);
  if (!x) GTEST_SKIP() << "no X test session: " << why;
  startBox();
  startHelper({"DISPLAY=" + x->display()});
  link();
  x->stopServer();
  // ms: a command's answer, whatever the display does (an open of a silent display gives up after 5 s)
  constexpr int kAnswer = 3000;

  ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":true})"));
  ASSERT_TRUE(helper->waitFor(R"({"state":"picking","type":"room_present_state"})", kAnswer)) << helperText();
  ASSERT_TRUE(helper->waitFor(R"({"state":"failed","type":"room_present_state"})", kWait)) << helperText();
  EXPECT_TRUE(helperSaid("room_link.present_ended state=failed reason=picker-domain-talvane.capture-code-2"))
      << helperText();

  ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":true})"));
  ASSERT_TRUE(helper->waitFor(R"({"state":"picking","type":"room_present_state"})", kAnswer)) << helperText();
  ASSERT_TRUE(helper->command(R"({"cmd":"room_present","on":false})"));
  ASSERT_TRUE(helper->waitFor(R"({"state":"stopped","type":"room_present_state"})", kAnswer)) << helperText();
  ASSERT_TRUE(helper->command(R"({"cmd":"room_leave"})"));
  EXPECT_TRUE(helper->waitFor(R"({"reason":"left","type":"room_closed"})", kAnswer)) << helperText();
  x->continueServer();
  helper->child().closeInput();
  EXPECT_TRUE(helper->waitFor("room_link.shutdown reason=stdin-closed", kWait)) << helperText();
  helper->pumpFor(0);
  EXPECT_EQ(helper->child().waitExit(kWait), 0);
}

// A Python proxy in front of the box that, once the signalling is open, stops reading and floods it:
// leaving still ends the link with its event, and a new link through the proxy works afterwards.
TEST_F(MainJob, ALeaveDuringASignallingFloodClosesTheLinkAndANewOneWorks) {
  startBox();
  auto proxyChild =
      Child::spawn("/usr/bin/python3", {TAL_CLIENT_INTEROP_DIR "/flood_proxy.py"}, {}, dir.path() + "/proxy.err");
  ASSERT_TRUE(proxyChild) << "the proxy did not start";
  LineSource proxy(std::move(proxyChild));
  ASSERT_TRUE(proxy.child().write(R"({"target": ")" + box->address() + R"("})"));
  const auto portLine = proxy.waitFor(R"("port": )", kWait);
  ASSERT_TRUE(portLine) << "the proxy did not listen";
  const std::string via = "127.0.0.1:" + std::to_string(std::stoi(portLine->substr(portLine->find(": ") + 2)));
  // The flood bytes the proxy has written so far.
  auto flooded = [&]() -> uint64_t {
    if (!proxy.child().write(R"({"stats": true})")) return 0;
    const auto line = proxy.waitFor(R"("flood_bytes": )", kWait);
    return line ? std::stoull(line->substr(line->rfind(": ") + 2)) : 0;
  };
  startHelper();
  for (const char* kind : {"pings", "slow", "continuations"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(helper->command(linkCommand(via, box->code())));
    ASSERT_TRUE(helper->waitFor(R"("type":"room_linked")", kWait)) << helperText();
    const uint64_t before = flooded();
    ASSERT_TRUE(proxy.child().write(std::string(R"({"flood": ")") + kind + R"("})"));
    ASSERT_TRUE(proxy.waitFor(R"("flood": )", kWait));
    uint64_t now = before;
    for (int i = 0; i < 200 && now < before + 256 * 1024; ++i) {
      helper->pumpFor(50);
      now = flooded();
    }
    ASSERT_GE(now, before + 256 * 1024) << "the flood did not reach the helper";
    ASSERT_TRUE(helper->command(R"({"cmd":"room_leave"})"));
    EXPECT_TRUE(helper->waitFor(R"({"reason":"left","type":"room_closed"})", kWait)) << helperText();
    ASSERT_TRUE(proxy.child().write(R"({"flood": "off"})"));
    ASSERT_TRUE(proxy.waitFor(R"("flood": )", kWait));
  }
  ASSERT_TRUE(helper->command(linkCommand(via, box->code())));
  ASSERT_TRUE(helper->waitFor(R"("type":"room_linked")", kWait)) << helperText();
  leaveAndEnd();
  proxy.child().closeInput();
  EXPECT_EQ(proxy.child().waitExit(kWait), 0);
}

// The box's tone, through the library's live link, into the shared region's microphone ring, read
// back by a stand-in for the room-audio service where the installed one would listen.
TEST_F(MainJob, TheRoomToneReachesTheRoomAudioServiceThroughTheRoomMicrophone) {
  TAL_IN_PRIVATE_NAMESPACE(300);
  std::string why;
  if (!platform::netif::testing::bringUpLoopback(&why)) GTEST_SKIP() << why;
  const auto staged = StagedService::stage(dir.path(), &why);
  if (!staged) GTEST_SKIP() << "cannot stage the room-audio service in a private mount namespace: " << why;

  const std::string micOut = dir.path() + "/mic.f32";
  auto serviceChild = Child::spawn(TAL_ROOM_AUDIO_HELPER_PATH,
                                   {"--socket", StagedService::socket(), "--mic-out", micOut, "--max-seconds", "300"},
                                   {}, dir.path() + "/service.err");
  ASSERT_TRUE(serviceChild) << "the room-audio service did not start";
  LineSource service(std::move(serviceChild));
  ASSERT_TRUE(service.waitFor("ready ", kWait));
  startBox();
  startHelper({}, TAL_HELPER_WITH_TEAM);
  link();
  ASSERT_TRUE(helper->command(R"({"cmd":"room_audio","bridge":true,"route":"room","exclude_pids":[]})"));
  ASSERT_TRUE(helper->waitFor("room_audio.attached", kWait)) << helperText();
  // A call application takes the virtual microphone and speaker.
  service.child().write("io 1 1");
  ASSERT_TRUE(service.waitFor("ok", kWait));
  ASSERT_TRUE(helper->waitFor(
      R"({"mic_in_use":true,"speaker_in_use":true,"state":"room","tap":false,"type":"room_audio_bridge"})", kWait))
      << helperText();

  // A second of the tone after the first half second.
  constexpr uint64_t kSkip = 24000, kWanted = 48000;
  uint64_t frames = 0;
  for (int i = 0; i < 300 && frames < kSkip + kWanted; ++i) {
    helper->pumpFor(100);
    service.child().write("flush");
    const auto flushed = service.waitFor("flushed ", kWait);
    ASSERT_TRUE(flushed);
    frames = std::stoull(flushed->substr(8));
  }
  ASSERT_GE(frames, kSkip + kWanted) << helperText() << box->ask("picture", kWait).value_or("?");
  const auto heard = platform::audio::testing::readFloats(micOut);
  ASSERT_GE(heard.size(), kSkip + kWanted);
  const std::span<const float> tone(heard.data() + kSkip, kWanted);
  EXPECT_NEAR(dominantHz(tone), 440, 3);
  // The box plays at about a tenth of full scale: a pure tone of it measures about 0.046 here.
  EXPECT_GT(platform::audio::testing::goertzel(tone, 440, 48000), 0.02);

  leaveAndEnd();
}

}  // namespace
}  // namespace tal::mainjob
