#include "pontiq/app/helper_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/dnssd/sim_service_discovery.h"
#include "platform/dnssd/testing/avahi_daemon.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/netif/testing/private_namespace.h"
#include "pontiq/app/testing/road_fixture.h"
#include "pontiq/core/frame_reader.h"
#include "pontiq/shim/testing/library_double.h"

namespace pontiq::app {
namespace {

using core::RawFrame;

using roadtest::Output;

class FakeRoomAudio final : public RoomAudioEngine {
 public:
  std::vector<core::RoomAudioRequest>* updates;
  bool* shut;
  void update(const core::RoomAudioRequest& r) override { updates->push_back(r); }
  void setLink(std::optional<uint64_t>, bool) override {}
  void setAudioLost(bool) override {}
  void shutdown() override {
    *shut = true;
    if (onShutdown) onShutdown();
  }
  std::function<void()> onShutdown;
};

core::HelperOptions conformanceOptions() {
  core::HelperOptions options;
  options.conformance = true;
  return options;
}

HelperEnvironment envOn(int fd) {
  HelperEnvironment env;
  env.outputFd = fd;
  env.exit = [](int) {};
  return env;
}

TEST(HelperApp, LiveHelloReportsTheLibraryAndAnABIMismatchOnlyInTheLog) {
  Output out;
  testing::LibraryDouble::instance().setAbiVersion(2);
  HelperApp app(core::HelperOptions{}, envOn(out.fd()));
  app.queue().sync([&] { app.sayHello(); });
  testing::LibraryDouble::instance().reset();
  EXPECT_EQ(out.frames(), (std::vector<RawFrame>{
                              {3, "room_link.key_ephemeral reason=no-key-file secure_enclave=false"},
                              {3, "room_link.abi_mismatch library=2 header=1"},
                              {2, R"({"abi_version":2,"cable":false,"companions":true,"hosting":false,"layouts":false,)"
                                  R"("secure_enclave":false,"type":"room_hello","version":1})"}}));
}

TEST(HelperApp, HelloLoadsTheKeyOnlyInLiveMode) {
  Output out;
  HelperApp live(core::HelperOptions{}, envOn(out.fd()));
  live.queue().sync([&] { live.sayHello(); });
  ASSERT_NE(live.key(), nullptr);
  EXPECT_EQ(live.key()->publicKeyX963()[0], 0x04);
  core::HelperOptions conformance;
  conformance.conformance = true;
  HelperApp app(conformance, envOn(out.fd()));
  app.queue().sync([&] { app.sayHello(); });
  EXPECT_EQ(app.key(), nullptr);
}

TEST(HelperApp, LiveModeOnlyLogsInjectAndHandsRoomAudioToTheEngine) {
  Output out;
  std::vector<core::RoomAudioRequest> updates;
  bool shut = false;
  HelperEnvironment env = envOn(out.fd());
  env.makeRoomAudio = [&](RoomAudioParts) {
    auto engine = std::make_unique<FakeRoomAudio>();
    engine->updates = &updates;
    engine->shut = &shut;
    return engine;
  };
  HelperApp app(core::HelperOptions{}, env);
  app.queue().sync([&] {
    app.handle(R"({"cmd":"_inject","event":{"type":"room_lost","box_id":"b"}})");
    app.handle(R"({"cmd":"room_audio","bridge":true,"route":"room","exclude_pids":[3]})");
    app.handle(R"({"cmd":"room_present","on":1})");
  });
  EXPECT_EQ(out.frames(), (std::vector<RawFrame>{{3, "room_link.command_ignored reason=inject-outside-conformance"},
                                                 {3, "room_link.command_rejected cmd=room_present reason=on"},
                                                 {2, R"({"code":"bad-request","op":"present","type":"room_error"})"}}));
  EXPECT_EQ(updates, (std::vector<core::RoomAudioRequest>{{true, core::RoomAudioRoute::room, {3}}}));
}

// Standard-input line -> the exact frames, for every kind of ignored and rejected line.
TEST(HelperApp, GoldenFramesForIgnoredAndRejectedLines) {
  struct Case {
    std::string line;
    std::string log;
    std::string event;  // empty: no event
  };
  const auto err = [](const char* op) {
    return std::string(R"({"code":"bad-request","op":")") + op + R"(","type":"room_error"})";
  };
  const Case cases[] = {
      {"[]", "room_link.command_ignored reason=malformed bytes=2", ""},
      {R"({"cmd":1})", "room_link.command_ignored reason=no-cmd", ""},
      {R"({"cmd":"room_dance"})", "room_link.command_ignored reason=unknown cmd=room_dance", ""},
      {R"({"cmd":"room_chirp"})", "room_link.command_ignored cmd=room_chirp reason=box_id", ""},
      {R"({"cmd":"_inject","event":"x"})", "room_link.command_ignored reason=inject-without-event", ""},
      {R"({"cmd":"room_link","box_id":"b","code":"12","scopes":["mic"]})", "room_link.link_rejected reason=code",
       err("link")},
      {R"({"cmd":"room_profile","display_name":false})", "room_link.profile_rejected reason=type", err("profile")},
      {R"({"cmd":"room_present","on":null})", "room_link.command_rejected cmd=room_present reason=on", err("present")},
      {R"({"cmd":"room_accept","offer":1,"scopes":["speaker"]})",
       "room_link.command_rejected cmd=room_accept reason=scopes", err("accept")},
      {R"({"cmd":"room_decline","offer":-2})", "room_link.command_rejected cmd=room_decline reason=offer",
       err("decline")},
      {R"({"cmd":"room_mute_self","exclude_pids":[-1]})",
       "room_link.command_rejected cmd=room_mute_self reason=exclude_pids", err("audio")},
      {R"({"cmd":"room_audio","bridge":true,"route":"tv","exclude_pids":[]})",
       "room_link.command_rejected cmd=room_audio reason=route", err("audio")},
      {R"({"cmd":"room_control","action":"play"})", "room_link.command_rejected cmd=room_control reason=action",
       err("control")},
      {R"({"cmd":"room_layout","layout":7})", "room_link.command_rejected cmd=room_layout reason=layout",
       err("layout")},
      {R"({"cmd":"room_team","team_id":null})", "room_link.command_rejected cmd=room_team reason=team_id", err("host")},
  };
  for (const auto& c : cases) {
    Output out;
    HelperApp app(conformanceOptions(), envOn(out.fd()));
    app.queue().sync([&] { app.handle(c.line); });
    std::vector<RawFrame> want{{3, c.log}};
    if (!c.event.empty()) want.push_back({2, c.event});
    EXPECT_EQ(out.frames(), want) << c.line;
  }
}

// The live helper on virtual queues and time, with a live link on the library double.
class LiveOnVirtualQueues : public roadtest::RoadFixture {
 protected:
  tlpq_session* connect() {
    tlpq_session* s = testing::LibraryDouble::connect(libraryEventTrampoline, nullptr);
    EXPECT_NE(s, nullptr);
    return s;
  }
};

TEST_F(LiveOnVirtualQueues, ShutdownClosesTheLinksSessionsWithoutGoodbyeOrRoomClosed) {
  auto& lib = testing::LibraryDouble::instance();
  tlpq_session* own = connect();
  tlpq_session* retiring = connect();
  const std::string ownId = std::to_string(lib.sessionId(own));
  const std::string retiringId = std::to_string(lib.sessionId(retiring));
  std::shared_ptr<Link> link;
  app().queue().sync([&] {
    const uint64_t generation = app().takeGeneration();
    link = std::make_shared<Link>(generation, std::make_shared<LinkHub>(generation, app().roomMic(), nullptr));
    ASSERT_TRUE(app().lifecycle().admit(link));
    ASSERT_TRUE(app().lifecycle().connected(link, own));
    link->holder->set(own);
    link->retiring = retiring;
    app().speakerSession().setHolder(link->holder);
  });
  EXPECT_EQ(link->generation, 1u);
  const std::vector<int16_t> pcm(480, 0);
  EXPECT_EQ(app().speakerSession().send(pcm.data(), 480), audio::SpeakerSendResult::sent);
  lib.reset();

  app().drainForShutdown("signal-15");
  EXPECT_EQ(lib.calls(),
            (std::vector<std::string>{"tlpq_session_close #" + ownId, "tlpq_session_close #" + retiringId}));
  EXPECT_EQ(lib.openSessions(), 0u);
  EXPECT_EQ(app().speakerSession().send(pcm.data(), 480), audio::SpeakerSendResult::failed);
  EXPECT_EQ(app().lifecycle().current(), nullptr);
  EXPECT_EQ(frames(), (std::vector<RawFrame>{{3, "room_link.shutdown reason=signal-15"}}));

  // A second shutdown only waits again; a command after the shutdown began is not dispatched.
  app().drainForShutdown("stdin-closed");
  app().queue().sync([&] { app().handle(R"({"cmd":"room_leave"})"); });
  EXPECT_EQ(frames().size(), 1u);
}

// Real queues: while a link step holds the link queue, the drain lasts, and a command that reaches
// the command queue meanwhile must not run.
TEST(HelperApp, NoCommandRunsWhileTheShutdownDrains) {
  Output out;
  HelperApp app(conformanceOptions(), envOn(out.fd()));
  std::binary_semaphore linkFree(0);
  app.linkQueue().async([&] { linkFree.acquire(); });
  std::thread shutdown([&] { app.drainForShutdown("signal-15"); });
  // The shutdown step has run once its line is out.
  for (int i = 0; i < 100000 && out.frames().empty(); ++i) std::this_thread::yield();
  ASSERT_EQ(out.frames().size(), 1u);
  app.queue().sync([&] { app.handle(R"({"cmd":"room_browse_start"})"); });
  linkFree.release();
  shutdown.join();
  EXPECT_EQ(out.frames(), (std::vector<RawFrame>{{3, "room_link.shutdown reason=signal-15"}}));
}

// Self-mute hardware without devices: only the speaker tap is seen, in `order`.
class TapOnlyHardware final : public media::AudioHardware {
 public:
  explicit TapOnlyHardware(std::vector<std::string>& order) : order_(order) {}
  std::optional<media::AudioDeviceID> defaultInputDevice() override { return std::nullopt; }
  std::optional<std::string> uid(media::AudioDeviceID) override { return std::nullopt; }
  std::optional<media::AudioDeviceID> device(const std::string&) override { return std::nullopt; }
  std::vector<uint32_t> inputMuteElements(media::AudioDeviceID) override { return {}; }
  std::optional<bool> inputMute(media::AudioDeviceID, uint32_t) override { return std::nullopt; }
  std::expected<void, media::AudioHardwareError> setInputMute(bool, media::AudioDeviceID, uint32_t) override {
    return {};
  }
  std::vector<uint32_t> inputVolumeElements(media::AudioDeviceID) override { return {}; }
  std::optional<float> inputVolume(media::AudioDeviceID, uint32_t) override { return std::nullopt; }
  std::expected<void, media::AudioHardwareError> setInputVolume(float, media::AudioDeviceID, uint32_t) override {
    return {};
  }
  std::expected<media::TapHandle, media::AudioHardwareError> createMutedGlobalTap(
      const std::vector<int32_t>&) override {
    order_.push_back("tap+");
    return media::TapHandle{1};
  }
  void destroyTap(media::TapHandle) override { order_.push_back("tap-"); }
  std::shared_ptr<media::ListenerToken> onDefaultInputChange(std::function<void()>) override { return nullptr; }
  std::shared_ptr<media::ListenerToken> onDefaultOutputChange(std::function<void()>) override { return nullptr; }

 private:
  std::vector<std::string>& order_;
};

// The Mac's speakers come back last: after the room-audio bridge has stopped, so meeting audio is
// not heard in the room and from the speakers at once, and the parent reads the bridge's last
// state before the release.
TEST(HelperApp, ShutdownGivesTheSpeakersBackAfterTheRoomAudioBridgeStopped) {
  Output out;
  char dir[] = "/tmp/pontiq-shutdown-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/marker.json";
  std::vector<std::string> order;
  std::vector<core::RoomAudioRequest> updates;
  bool shut = false;
  HelperEnvironment env = envOn(out.fd());
  env.makeAudioHardware = [&](std::function<void(std::string_view)>) {
    return std::make_shared<TapOnlyHardware>(order);
  };
  env.makeRoomAudio = [&](RoomAudioParts parts) {
    auto engine = std::make_unique<FakeRoomAudio>();
    engine->updates = &updates;
    engine->shut = &shut;
    engine->onShutdown = [&order, status = parts.status] {
      order.push_back("bridge-off");
      status(core::RoomAudioBridgeStatus{core::RoomAudioBridgeState::off, false, false, false});
    };
    return engine;
  };
  core::HelperOptions options;
  options.audioMarker = marker;
  HelperApp app(options, env);
  app.queue().sync([&] { app.handle(R"({"cmd":"room_mute_self","exclude_pids":[]})"); });
  app.drainForShutdown("signal-15");
  app.queue().sync([] {});  // the self-mute's last change, hopped to the command queue
  EXPECT_EQ(order, (std::vector<std::string>{"tap+", "bridge-off", "tap-"}));
  const auto frames = out.frames();
  const auto at = std::find(frames.begin(), frames.end(), RawFrame{3, "room_link.shutdown reason=signal-15"});
  ASSERT_NE(at, frames.end()) << roadtest::show(frames);
  EXPECT_EQ(
      std::vector<RawFrame>(at, frames.end()),
      (std::vector<RawFrame>{
          {3, "room_link.shutdown reason=signal-15"},
          {2, R"({"mic_in_use":false,"speaker_in_use":false,"state":"off","tap":false,"type":"room_audio_bridge"})"},
          {3, "room_link.audio_release speaker=back mic_muted=false marker=true"},
          {2, R"({"marker":true,"mic_muted":false,"speaker_muted":false,"type":"room_audio"})"}}))
      << roadtest::show(frames);
  std::filesystem::remove_all(dir);
}

// Live browse commands reach the room browser, made at the first of them.
TEST(HelperApp, LiveBrowseCommandsDriveTheRoomBrowser) {
  Output out;
  auto dnssd = std::make_shared<platform::dnssd::SimServiceDiscovery>();
  dnssd->setResults(
      "_talvane-room._tcp",
      {{"Box A", "_talvane-room._tcp.", "local.", 2, "en0",
        std::map<std::string, std::string>{{"pontiq", "1"}, {"codes", "1"}, {"box", "a"}, {"room", "A"}}}});
  HelperEnvironment env = envOn(out.fd());
  env.browserServices = [dnssd] {
    RoomBrowserServices s;
    s.dnssd = dnssd;
    s.paths = std::make_shared<platform::netif::SimPathMonitors>();
    return s;
  };
  HelperApp app(core::HelperOptions{}, env);
  EXPECT_EQ(app.browser(), nullptr);
  // A stop before any start makes the browser and says stopped.
  app.queue().sync([&] { app.handle(R"({"cmd":"room_browse_stop"})"); });
  ASSERT_NE(app.browser(), nullptr);
  EXPECT_EQ(out.frames(), (std::vector<RawFrame>{{2, R"({"state":"stopped","type":"room_browse_state"})"},
                                                 {3, "room_link.browse_stopped"}}));
  app.queue().sync([&] { app.handle(R"({"cmd":"room_browse_start"})"); });
  // The registry answers on the command queue and the auto-link read on a queue of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.frames().size() < 6 && std::chrono::steady_clock::now() < deadline) app.queue().sync([] {});
  const auto frames = out.frames();
  ASSERT_GE(frames.size(), 6u);
  EXPECT_EQ(frames[2], (RawFrame{3, "room_link.browse_started"}));
  EXPECT_EQ(frames[3], (RawFrame{2, R"({"state":"browsing","type":"room_browse_state"})"}));
  EXPECT_EQ(frames[4], (RawFrame{2, R"({"auto_link":false,"box_id":"a","cable":false,"https":false,"room":"A",)"
                                    R"("type":"room_found"})"}));
  // No resolver in these services: the box does not resolve, so it does not auto-link.
  EXPECT_EQ(frames[5], (RawFrame{3, "room_link.auto_link read=off"}));
}

// The whole road on real components: a box published on a private Avahi daemon, resolved, its info
// read over pinned HTTPS, reaches the parent as room_found with its auto-link answer, and as
// room_lost once withdrawn.
TEST(HelperApp, APublishedBoxReachesTheParentWithItsAutoLinkAnswer) {
  TAL_IN_PRIVATE_NAMESPACE(120);
  std::string why;
  auto daemon = platform::dnssd::testing::AvahiDaemon::start(&why);
  if (!daemon) GTEST_SKIP() << why;
  platform::net::testing::LoopbackHttpServer box(true, [](const std::string&) {
    return platform::net::testing::LoopbackHttpServer::Reply{platform::net::testing::LoopbackHttpServer::reply(
        200, R"({"box_id":"box-1","room_name":"Blue Room","auto_link":true})")};
  });
  Output out;
  HelperApp app(core::HelperOptions{}, envOn(out.fd()));  // the live services
  app.queue().sync([&] { app.handle(R"({"cmd":"room_browse_start"})"); });
  const auto waitForFrame = [&](const RawFrame& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frames = out.frames();
      if (std::find(frames.begin(), frames.end(), want) != frames.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(waitForFrame({2, R"({"state":"browsing","type":"room_browse_state"})"}));
  auto published = daemon->publish("Blue Box", "_talvane-room._tcp", box.port(),
                                   {"pontiq=1", "codes=1", "box=box-1", "room=Blue Room", "cert=" + box.pinHex()});
  ASSERT_TRUE(published);
  const std::string found = R"({"auto_link":false,"box_id":"box-1","cable":false,"https":true,"room":"Blue Room",)"
                            R"("type":"room_found"})";
  const std::string autoLinked = R"({"auto_link":true,"box_id":"box-1","cable":false,"https":true,)"
                                 R"("room":"Blue Room","type":"room_found"})";
  EXPECT_TRUE(waitForFrame({2, found}));
  EXPECT_TRUE(waitForFrame({2, autoLinked})) << "frames: " << ::testing::PrintToString(out.frames());
  EXPECT_TRUE(waitForFrame({3, "room_link.auto_link read=on"}));
  EXPECT_FALSE(box.requests("GET /api/pontiq/info HTTP/1.1\r\n").empty()) << ::testing::PrintToString(box.requests());
  published->stop();
  EXPECT_TRUE(waitForFrame({2, R"({"box_id":"box-1","type":"room_lost"})"}));
  app.queue().sync([&] { app.handle(R"({"cmd":"room_browse_stop"})"); });
  EXPECT_TRUE(waitForFrame({2, R"({"state":"stopped","type":"room_browse_state"})"}));
}

}  // namespace
}  // namespace pontiq::app
