#include "protocol/session/client_session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/session/testing/scripted_box.h"
#include "protocol/session/testing/scripted_engine.h"

namespace talpontiq::session::client_session {
namespace {

using core::error::ErrorCode;
using core::messages::Scope;
using core::messages::ScopeSet;
using testing::EngineScript;
using testing::Road;
using testing::RoadOptions;
using types::SessionEvent;
namespace ev = rtc::rtc_event;
constexpr Instant kMs = kNanosPerMilli;
constexpr Instant kS = kNanosPerSecond;

using Closed = SessionEvent::Closed;

std::string fp_hex(const core::messages::Fp32& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", fp[i]);
  return out;
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The answer's media sections 0 and 1 swapped.
std::string swap_first_sections(const std::string& sdp) {
  const auto a = sdp.find("m=");
  const auto b = sdp.find("\r\nm=", a) + 2;
  const auto c = sdp.find("\r\nm=", b) + 2;
  return sdp.substr(0, a) + sdp.substr(b, c - b) + sdp.substr(a, b - a) + sdp.substr(c);
}

std::string fingerprint_line(const std::string& sdp) {
  const auto at = sdp.find("a=fingerprint:");
  return sdp.substr(at, sdp.find("\r\n", at) + 2 - at);
}

Closed ended(core::session::CloseReason reason, std::string detail) {
  return Closed{reason, std::move(detail)};
}

CloseReason rejected(ErrorCode c) {
  return CloseReason::hello_rejected(c);
}

TEST(ClientSessionRoad, ReachesLiveInMemory) {
  Road road;
  ASSERT_TRUE(road.client);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 5 * kS));
  EXPECT_EQ(road.log, (std::vector<std::string>{"hello", "Welcomed", "offer", "Live"}));
  EXPECT_EQ(road.client->state(), State::Live);
  const auto welcomed = road.all<SessionEvent::Welcomed>()[0];
  EXPECT_EQ(welcomed.hold_id, "hold-1");
  EXPECT_EQ(welcomed.exp, road.world.grant().exp);
  EXPECT_EQ(welcomed.scopes, (ScopeSet{Scope::Camera, Scope::Mic, Scope::ScreenToTv}));
  EXPECT_EQ(road.box->core().phase(), core::session::Phase::Live);
  EXPECT_EQ(road.sink->count("pontiq.session.live"), 1u);

  // The offer: one section per granted scope in order, and the channel.
  auto offer = sdp::summarize(road.client_signals[1].field());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sections, (std::vector<sdp::Section>{{sdp::MediaKind::Video, sdp::Direction::RecvOnly},
                                                        {sdp::MediaKind::Audio, sdp::Direction::RecvOnly},
                                                        {sdp::MediaKind::Video, sdp::Direction::SendOnly}}));
  EXPECT_TRUE(offer->data_channel);

  road.client->close();
  road.client->close();
  road.pump();
  EXPECT_EQ(road.all<Closed>(), (std::vector<Closed>{ended(CloseReason::Released, "closed-by-application")}));
  EXPECT_EQ(std::get<types::Timeout>(road.client->poll_output()).at, road.client->latest() + 3600 * kS);
}

TEST(ClientSessionRoad, SignallingTroubleEndsAsTransportClosedWithTheOwnersDetail) {
  Road road;
  ASSERT_TRUE(road.client);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 10 * kS));
  road.client->end_transport("signal-refused");
  road.client->close();  // the first end holds
  road.pump();
  EXPECT_EQ(road.all<Closed>(), (std::vector<Closed>{ended(CloseReason::TransportClosed, "signal-refused")}));
}

TEST(ClientSessionRoad, ReachesLiveOverLoopbackUdp) {
  RoadOptions o;
  o.udp = true;
  Road road(o);
  ASSERT_TRUE(road.client);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>() || road.has<Closed>(); }, 10 * kS))
      << ::testing::PrintToString(road.log);
  EXPECT_EQ(road.log, (std::vector<std::string>{"hello", "Welcomed", "offer", "Live"}));
  road.client->close();
  road.pump();
  EXPECT_EQ(road.closed(), ended(CloseReason::Released, "closed-by-application"));
}

TEST(ClientSessionRoad, CameraAndScreenOnlyOfferTwoSectionsAndTheChannel) {
  RoadOptions o;
  o.scopes = ScopeSet{Scope::Camera, Scope::ScreenToTv};
  Road road(o);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 5 * kS));
  auto offer = sdp::summarize(road.client_signals[1].field());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sections, (std::vector<sdp::Section>{{sdp::MediaKind::Video, sdp::Direction::RecvOnly},
                                                        {sdp::MediaKind::Video, sdp::Direction::SendOnly}}));
  EXPECT_TRUE(offer->data_channel);
}

// Each way a box's answer or welcome can go wrong, with the ending and the error signal before it.
TEST(ClientSessionRoad, RefusedWelcomesAndAnswers) {
  struct Case {
    const char* name;
    std::function<void(RoadOptions&)> setup;
    Closed end;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"unreadable answer",
       [](RoadOptions& o) { o.box.rewrite_answer = [](std::string) { return std::string("v=0\r\n"); }; },
       ended(rejected(ErrorCode::WrongBox), "answer-malformed"),
       {"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}},
      {"answer sections reordered",
       [](RoadOptions& o) { o.box.rewrite_answer = swap_first_sections; },
       ended(rejected(ErrorCode::WrongBox), "answer-malformed"),
       {"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}},
      {"sendrecv where the offer said recvonly",
       [](RoadOptions& o) {
         o.box.rewrite_answer = [](std::string s) { return replace_first(s, "a=sendonly", "a=sendrecv"); };
       },
       ended(rejected(ErrorCode::WrongBox), "answer-malformed"),
       {"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}},
      {"a second fingerprint that differs",
       [](RoadOptions& o) {
         o.box.rewrite_answer = [](std::string s) {
           const auto line = fingerprint_line(s);
           std::string other = line;
           other[other.size() - 3] = other[other.size() - 3] == 'A' ? 'B' : 'A';
           return replace_first(s, line, line + other);
         };
       },
       ended(CloseReason::DtlsMismatch, "answer-fingerprint-mismatch"),
       {"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}},
      {"answer the engine cannot apply",
       [](RoadOptions& o) {
         o.box.rewrite_answer = [](std::string s) {
           std::string out;
           size_t at = 0;
           while (at < s.size()) {
             const auto end = s.find("\r\n", at) + 2;
             const auto line = s.substr(at, end - at);
             if (line.rfind("a=ice-ufrag", 0) != 0 && line.rfind("a=ice-pwd", 0) != 0) out += line;
             at = end;
           }
           return out;
         };
       },
       ended(rejected(ErrorCode::WrongBox), "answer-not-applicable"),
       {"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}},
  };
  for (const auto& c : cases) {
    RoadOptions o;
    c.setup(o);
    Road road(o);
    road.start();
    road.run_until([&] { return road.has<Closed>(); }, 5 * kS);
    EXPECT_EQ(road.closed(), c.end) << c.name;
    EXPECT_EQ(road.log, c.log) << c.name;
    EXPECT_EQ(road.client->state(), State::Closed) << c.name;
  }
}

TEST(ClientSessionRoad, AnInactiveAnswerSectionIsAccepted) {
  RoadOptions o;
  o.box.rewrite_answer = [](std::string s) { return replace_first(s, "a=sendonly", "a=inactive"); };
  Road road(o);
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>() || road.has<Closed>(); }, 5 * kS));
  EXPECT_TRUE(road.has<SessionEvent::Live>()) << ::testing::PrintToString(road.log);
}

TEST(ClientSessionRoad, ABoxWhoseCertificateIsNotTheWelcomesIsADtlsMismatch) {
  // The welcome and the answer both name another certificate than the one the box's engine shows.
  core::messages::Fp32 other{};
  other.fill(0x5a);
  RoadOptions o;
  o.box.welcome_fp = other;
  o.box.rewrite_answer = [other](std::string s) {
    const auto line = fingerprint_line(s);
    const std::string lie = "a=fingerprint:sha-256 " + fp_hex(other) + "\r\n";
    while (s.find(line) != std::string::npos) s = replace_first(s, line, lie);
    return s;
  };
  Road road(o);
  road.start();
  road.run_until([&] { return road.has<Closed>(); }, 14 * kS);
  EXPECT_EQ(road.closed(), ended(CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch"));
  EXPECT_EQ(road.log, (std::vector<std::string>{"hello", "Welcomed", "offer", "error:wrong-box", "Closed"}));
  EXPECT_EQ(road.sink->count("pontiq.session.engine_failed"), 1u);
}

TEST(ClientSessionRoad, WelcomeCertificateExpiry) {
  struct Case {
    uint64_t expired_ago;
    bool accepted;
  };
  for (const Case c : {Case{60, true}, Case{61, false}}) {
    Road road;
    const core::messages::BoxCert cert{"box-7", "aurora", road.world.box.public_key(), core::testing::kT0 - 86400,
                                       core::testing::kT0 - c.expired_ago};
    road.world.config.box_cert = road.world.issuer.sign_box_cert(cert);
    road.start();
    road.run_until([&] { return road.has<SessionEvent::Live>() || road.has<Closed>(); }, 5 * kS);
    if (c.accepted) {
      EXPECT_TRUE(road.has<SessionEvent::Live>()) << c.expired_ago;
    } else {
      EXPECT_EQ(road.closed(), ended(rejected(ErrorCode::WrongBox), "welcome-rejected"));
      EXPECT_EQ(road.log, (std::vector<std::string>{"hello", "error:wrong-box", "Closed"}));
    }
  }
}

TEST(ClientSessionRoad, SignalsOutOfPlace) {
  struct Case {
    const char* name;
    bool started;
    size_t after_signals;  // hand the signal over once the client sent this many
    std::function<signal::Signal(Road&)> make;
    Closed end;
    std::vector<std::string> log_tail;
  };
  const auto unexpected = ended(rejected(ErrorCode::WrongBox), "unexpected-signal");
  const Case cases[] = {
      {"a welcome in Idle",
       false,
       0,
       [](Road&) { return signal::Signal::welcome("AAAA"); },
       unexpected,
       {"error:wrong-box", "Closed"}},
      {"a second welcome",
       true,
       2,
       [](Road&) { return signal::Signal::welcome("AAAA"); },
       unexpected,
       {"offer", "error:wrong-box", "Closed"}},
      {"an offer",
       true,
       1,
       [](Road&) { return signal::Signal::offer("v=0\r\n"); },
       unexpected,
       {"hello", "error:wrong-box", "Closed"}},
      {"a hello",
       true,
       1,
       [](Road&) { return signal::Signal::hello("AAAA"); },
       unexpected,
       {"hello", "error:wrong-box", "Closed"}},
      {"an unreadable welcome",
       true,
       1,
       [](Road&) { return signal::Signal::welcome("!!"); },
       ended(rejected(ErrorCode::WrongBox), "welcome-malformed"),
       {"hello", "error:wrong-box", "Closed"}},
      {"an unreadable error signal",
       true,
       1,
       [](Road&) { return signal::Signal::error("!!"); },
       ended(CloseReason::TransportClosed, "peer-error"),
       {"hello", "Closed"}},
      {"busy",
       true,
       1,
       [](Road&) {
         return signal::Signal::error(signal::encode(core::messages::ErrorMessage{ErrorCode::Busy, 30}.encode()));
       },
       ended(rejected(ErrorCode::Busy), "peer-error"),
       {"hello", "Closed"}},
  };
  for (const auto& c : cases) {
    Road road;
    road.deliver_box_signals = false;
    if (c.started) road.start();
    if (c.after_signals == 2) {
      // The welcome goes through; the second one is a copy of it.
      auto welcome = road.box->take_signals();
      ASSERT_EQ(welcome.size(), 1u) << c.name;
      road.to_client(welcome[0]);
      road.to_client(welcome[0]);
    } else {
      road.to_client(c.make(road));
    }
    EXPECT_EQ(road.closed(), c.end) << c.name;
    ASSERT_GE(road.log.size(), c.log_tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(road.log.end() - c.log_tail.size(), road.log.end()), c.log_tail) << c.name;
    // Once closed, signals change nothing.
    road.to_client(signal::Signal::hello("AAAA"));
    EXPECT_EQ(road.all<Closed>().size(), 1u) << c.name;
  }
}

TEST(ClientSessionRoad, HelloDeadline) {
  Road road;
  road.deliver_box_signals = false;
  road.start();
  EXPECT_LE(std::get<types::Timeout>(road.client->poll_output()).at, Road::kStart + 10 * kS);
  road.client->handle_timeout(Road::kStart + 10 * kS - kMs);
  road.pump();
  EXPECT_EQ(road.client->state(), State::AwaitWelcome);
  road.client->handle_timeout(Road::kStart + 10 * kS);
  road.pump();
  EXPECT_EQ(road.closed(), ended(CloseReason::HelloTimeout, "timeout"));
  EXPECT_EQ(road.log, (std::vector<std::string>{"hello", "Closed"}));
}

TEST(ClientSessionRoad, TheAnswerDoesNotMoveTheConnectDeadline) {
  RoadOptions o;
  o.box.hold_answers = true;
  Road road(o);
  road.start();
  const Instant welcomed_at = road.now();
  road.network().setCutAll(true);  // DTLS cannot finish before 16 s
  road.advance(14 * kS);
  ASSERT_EQ(road.box->held_answers.size(), 1u);
  road.release_answers();
  EXPECT_EQ(road.client->state(), State::Connecting);
  road.run_until([&] { return road.has<Closed>(); }, 2 * kS);
  EXPECT_EQ(road.closed(), ended(CloseReason::DtlsTimeout, "timeout"));
  EXPECT_EQ(road.now(), welcomed_at + 15 * kS);
}

TEST(ClientSessionRoad, SignalingClosedWhileConnectingEndsAtOnce) {
  RoadOptions o;
  o.box.hold_answers = true;
  Road road(o);
  road.start();
  road.release_answers();
  ASSERT_EQ(road.client->state(), State::Connecting);
  road.client->handle_signaling_closed(road.now());
  road.pump();
  EXPECT_EQ(road.closed(), ended(CloseReason::TransportClosed, "signaling-closed"));
}

TEST(ClientSessionRoad, TheBoxClosingItsEngineClosesTheSession) {
  Road road;
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 5 * kS));
  road.box->close_engine();
  road.run_until([&] { return road.has<Closed>(); }, 5 * kS);
  EXPECT_EQ(road.closed(), ended(CloseReason::TransportClosed, "peer-closed"));
}

TEST(ClientSessionRoad, ALostLinkIsAnIceDisconnection) {
  Road road;
  road.start();
  ASSERT_TRUE(road.run_until([&] { return road.has<SessionEvent::Live>(); }, 5 * kS));
  road.network().setCutAll(true);
  road.run_until([&] { return road.has<Closed>(); }, 60 * kS);
  EXPECT_EQ(road.closed(), ended(CloseReason::TransportClosed, "ice-disconnected"));
  // The room-state watchdog spoke once during the silence before that.
  EXPECT_EQ(road.all<SessionEvent::RoomState>().size(), 1u);
}

TEST(ClientSessionRoad, SignerGivesNothing) {
  RoadOptions o;
  o.signer = [](core::cbor::ByteView) -> std::optional<std::array<uint8_t, 64>> { return std::nullopt; };
  Road road(o);
  road.start();
  EXPECT_EQ(road.log, std::vector<std::string>{"Closed"});
  EXPECT_EQ(road.closed(), ended(rejected(ErrorCode::ClientSig), "signer-unavailable"));
  EXPECT_TRUE(road.client_signals.empty());
}

// A client session on a scripted engine, with a real offer so that the box can answer it: every
// step after the answer is in the test's hands.
struct ScriptedRoad {
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  std::unique_ptr<Road> road;
  static constexpr rtc::ChannelId kChannel = 1;

  explicit ScriptedRoad(bool with_offer = true) {
    script->idle_timeout = Road::kStart + 7200 * kS;
    if (with_offer) {
      auto c = peer::side_config(peer::Side::Client);
      c.random = testing::seeded_random(77);
      auto rtc = std::move(*rtc::Rtc::create(Road::kStart, c));
      (void)rtc->addLocalCandidate(*rtc::SocketAddress::parse("10.0.0.1:40000"));
      rtc->addMedia(rtc::MediaKind::Video, rtc::Direction::RecvOnly);
      rtc->addMedia(rtc::MediaKind::Audio, rtc::Direction::RecvOnly);
      rtc->addMedia(rtc::MediaKind::Audio, rtc::Direction::SendOnly);
      rtc->addMedia(rtc::MediaKind::Video, rtc::Direction::SendOnly);
      rtc->addChannel("pontiq");
      script->offer = rtc->createOffer()->first;
    }
    RoadOptions o;
    o.scopes = ScopeSet{Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv};
    o.engine = testing::scripted_engine(script);
    road = std::make_unique<Road>(o);
  }
  // Feeds engine outputs to the session as a timer wake would, `after` the latest instant.
  void feed(std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>> outputs, Instant after = 0) {
    for (auto& o : outputs) script->outputs.push_back(std::move(o));
    road->client->handle_timeout(road->client->latest() + after);
    road->pump();
  }
  size_t events_named(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : road->events) n += e.name() == name ? 1 : 0;
    return n;
  }
  void to_connecting() {
    road->start();
    ASSERT_EQ(road->client->state(), State::Connecting) << ::testing::PrintToString(road->log);
  }
  void to_live() {
    to_connecting();
    script->channels = {kChannel};
    feed({rtc::RtcOutput{ev::Connected{}}, rtc::RtcOutput{ev::ChannelOpen{kChannel, "pontiq"}}});
    ASSERT_EQ(road->client->state(), State::Live);
  }
};

TEST(ClientSessionScripted, TheOfferFails) {
  struct Case {
    const char* name;
    bool with_offer;
    std::string internal_in;
  };
  const Case cases[] = {{"the engine's offer is refused by the checker", false, ""},
                        {"the engine faults while making it", true, "create_offer"}};
  for (const auto& c : cases) {
    ScriptedRoad s(c.with_offer);
    s.script->internal_in = c.internal_in;
    s.road->start();
    EXPECT_EQ(s.road->closed(), ended(CloseReason::TransportClosed, "offer-failed")) << c.name;
    EXPECT_EQ(s.road->log, (std::vector<std::string>{"hello", "Welcomed", "Closed"})) << c.name;
    EXPECT_EQ(s.road->sink->count("pontiq.session.offer_failed"), 1u) << c.name;
  }
}

TEST(ClientSessionScripted, DtlsBeforeTheChannelWaitsForTheChannel) {
  ScriptedRoad s;
  s.to_connecting();
  s.feed({rtc::RtcOutput{ev::Connected{}}});
  EXPECT_EQ(s.road->client->state(), State::Connecting);
  s.feed({rtc::RtcOutput{ev::ChannelOpen{1, "pontiq"}}});
  EXPECT_EQ(s.road->client->state(), State::Live);
  EXPECT_EQ(s.road->log.back(), "Live");
}

TEST(ClientSessionScripted, EndingsAtTheDtlsCheck) {
  struct Case {
    const char* name;
    std::function<void(EngineScript&)> before;  // runs once the session is Connecting
    std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>> outputs;
    Closed end;
    bool error_signal;
  };
  auto other_fp = [](EngineScript& e) { e.remote = rtc::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0x99)}; };
  auto no_fp = [](EngineScript& e) { e.remote.reset(); };
  auto sha1 = [](EngineScript& e) { e.remote = rtc::Fingerprint{"sha-1", std::vector<uint8_t>(20, 1)}; };
  auto dies = [](EngineScript& e) { e.alive = false; };
  const auto up = std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>>{
      rtc::RtcOutput{ev::Connected{}}, rtc::RtcOutput{ev::ChannelOpen{1, "pontiq"}}};
  const auto failure = std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>>{
      std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Transport, "dtls"})};
  const Case cases[] = {
      {"no remote fingerprint", no_fp, up, ended(CloseReason::TransportClosed, "dtls-fingerprint-unavailable"), false},
      {"a remote fingerprint of another hash", sha1, up,
       ended(CloseReason::TransportClosed, "dtls-fingerprint-unavailable"), false},
      {"another certificate", other_fp, up, ended(CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch"), true},
      {"the engine fails with the pinned certificate", dies, failure,
       ended(CloseReason::TransportClosed, "engine-failed"), false},
      {"the engine fails with another certificate",
       [&](EngineScript& e) {
         other_fp(e);
         dies(e);
       },
       failure, ended(CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch"), true},
      {"ICE disconnects",
       [](EngineScript&) {},
       {rtc::RtcOutput{ev::IceConnectionStateChange{rtc::IceState::Disconnected}}},
       ended(CloseReason::TransportClosed, "ice-disconnected"),
       false},
  };
  for (const auto& c : cases) {
    ScriptedRoad s;
    s.to_connecting();
    c.before(*s.script);
    s.feed(c.outputs);
    EXPECT_EQ(s.road->closed(), c.end) << c.name;
    const auto& log = s.road->log;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2] == "error:wrong-box", c.error_signal) << c.name;
    EXPECT_EQ(log.back(), "Closed") << c.name;
  }
}

TEST(ClientSessionScripted, DrainingDropsQueuedMediaButKeepsRoomState) {
  ScriptedRoad s;
  s.to_live();
  auto& client = *s.road->client;
  const core::messages::RoomState room{core::messages::RecState::Off, core::messages::MicState::Live,
                                       core::messages::AudioState::Ok, core::messages::ScreenState::Off, std::nullopt};
  s.script->outputs.push_back(
      rtc::RtcOutput{ev::MediaData{"0", rtc::MediaKind::Video, 102, 3000, 90000, true, true, 0, {0, 0, 0, 1, 0x65}}});
  s.script->outputs.push_back(rtc::RtcOutput{ev::ChannelData{1, true, room.encode()}});
  s.script->outputs.push_back(
      rtc::RtcOutput{ev::MediaData{"1", rtc::MediaKind::Audio, 111, 960, 48000, false, true, 0, {1, 2, 3}}});
  client.handle_timeout(s.road->now());
  client.handle_signaling_closed(s.road->now());
  EXPECT_EQ(client.state(), State::Draining);
  s.road->pump();
  EXPECT_EQ(s.road->event_names(), (std::vector<std::string>{"Welcomed", "Live", "RoomState"}));
  EXPECT_EQ(client.send_profile(core::messages::Profile::named("x")).error(), SessionError{SessionError::NotLive{}});
  client.handle_timeout(s.road->now() + 250 * kMs - 1);
  EXPECT_EQ(client.state(), State::Draining);
  client.handle_timeout(s.road->now() + 250 * kMs);
  s.road->pump();
  EXPECT_EQ(s.road->closed(), ended(CloseReason::TransportClosed, "timeout"));
  EXPECT_EQ(client.send_profile(core::messages::Profile::named("x")).error(), SessionError{SessionError::Closed{}});
}

TEST(ClientSessionScripted, PollOutputWakeUps) {
  ScriptedRoad s;
  auto& client = *s.road->client;
  // Idle: the engine's own wake-up is the only one.
  EXPECT_EQ(std::get<types::Timeout>(client.poll_output()).at, s.script->idle_timeout);
  {
    // With the hello sent: its deadline.
    ScriptedRoad waiting;
    waiting.road->deliver_box_signals = false;
    waiting.road->start();
    EXPECT_EQ(std::get<types::Timeout>(waiting.road->client->poll_output()).at, Road::kStart + 10 * kS);
  }
  s.to_live();
  // Live: the room-state watchdog, 12 s after going live.
  const Instant live_at = client.latest();
  EXPECT_EQ(std::get<types::Timeout>(client.poll_output()).at, live_at + 12 * kS);
  // An application request that left unsettled events: wake at once, and the wake settles them.
  s.script->writers["0"] = {rtc::h264Codec(102, 103, "42e028")};
  s.script->outputs.push_back(
      rtc::RtcOutput{ev::MediaData{"0", rtc::MediaKind::Video, 102, 3000, 90000, true, true, 0, {0, 0, 0, 1, 0x65}}});
  ASSERT_TRUE(client.request_keyframe());
  EXPECT_EQ(std::get<types::Timeout>(client.poll_output()).at, client.latest());
  client.handle_timeout(client.latest());
  s.road->pump();
  EXPECT_EQ(s.road->event_names().back(), "Video");
  // Instants out of order never move the latest instant back.
  client.handle_timeout(live_at + 5 * kS);
  client.handle_datagram(types::Datagram{{1}, {}, {}}, live_at + 1 * kS);
  client.handle_signal(signal::Signal::error("!!"), live_at + 2 * kS, 0);
  EXPECT_EQ(client.latest(), live_at + 5 * kS);
  s.road->pump();
  EXPECT_EQ(std::get<types::Timeout>(client.poll_output()).at, live_at + 5 * kS + 3600 * kS);
}

namespace live {

using Outputs = std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>>;
namespace m = core::messages;

rtc::RtcOutput camera_frame(bool keyframe, bool contiguous) {
  return rtc::RtcOutput{ev::MediaData{"0", rtc::MediaKind::Video, 102, 3000, 90000, keyframe, contiguous, 0,
                                      std::vector<uint8_t>{0, 0, 0, 1, static_cast<uint8_t>(keyframe ? 0x65 : 0x41)}}};
}

rtc::RtcOutput on_channel(std::vector<uint8_t> bytes) {
  return rtc::RtcOutput{ev::ChannelData{ScriptedRoad::kChannel, true, std::move(bytes)}};
}

const m::RoomState kRoom{m::RecState::Off, m::MicState::Live, m::AudioState::Ok, m::ScreenState::Off, std::nullopt};

std::vector<uint8_t> unit(std::initializer_list<uint8_t> head, size_t size = 0) {
  std::vector<uint8_t> u(head);
  if (size > u.size()) u.resize(size, 0x11);
  return u;
}

TEST(ClientSessionLive, ScreenUnitChecksInOrder) {
  const std::vector<uint8_t> sps_pps{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool keyframe;
    std::optional<std::string_view> error;  // InvalidMedia text
    bool sent;
  };
  const Case cases[] = {
      {"empty", {}, false, "empty access unit", false},
      {"4194305 bytes", unit({0, 0, 0, 1, 0x65}, 4194305), false, "access unit is too large", false},
      {"00 00 00", {0, 0, 0}, false, "access unit is not annex b", false},
      {"no start code", {1, 2, 3, 4}, false, "access unit is not annex b", false},
      {"a keyframe with SPS but no PPS",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88},
       true,
       "keyframe without in-band SPS and PPS",
       false},
      {"00 00 01 as a non-keyframe before any keyframe", {0, 0, 1}, false, std::nullopt, false},
      {"a keyframe with its parameter sets behind four-byte start codes", sps_pps, true, std::nullopt, true},
      {"then 00 00 01 as a non-keyframe", {0, 0, 1}, false, std::nullopt, true},
      {"4194304 bytes", unit({0, 0, 0, 1, 0x41}, 4194304), false, std::nullopt, true},
  };
  ScriptedRoad s;
  s.to_live();
  s.script->writers["3"] = {rtc::h264Codec(102, 103, "42e028")};
  auto& client = *s.road->client;
  size_t written = 0;
  for (const auto& c : cases) {
    auto r = client.write_screen(c.bytes, c.keyframe, client.latest() + 33 * kMs);
    if (c.error) {
      EXPECT_EQ(r.error(), SessionError{SessionError::InvalidMedia{*c.error}}) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    written += c.sent ? 1 : 0;
    EXPECT_EQ(s.script->written.size(), written) << c.name;
  }
  EXPECT_EQ(s.script->written[0].payload_type, 102);
  EXPECT_EQ(s.script->written[1].time.rate, 90000u);
}

TEST(ClientSessionLive, SpeakerPacketChecks) {
  ScriptedRoad s;
  s.to_live();
  auto& client = *s.road->client;
  const std::vector<uint8_t> packet(80, 1);
  s.script->writers["2"] = {rtc::opusCodec(111, "minptime=10;stereo=0;useinbandfec=1")};
  EXPECT_TRUE(client.write_speaker(packet, 960, 0));
  EXPECT_TRUE(client.write_speaker(packet, 1920, 0));
  EXPECT_EQ(client.write_speaker(packet, 1920, 0).error(),
            SessionError{SessionError::InvalidMedia{"audio sample index must increase"}});
  EXPECT_EQ(client.write_speaker(std::vector<uint8_t>(1001, 1), 2880, 0).error(),
            SessionError{SessionError::InvalidMedia{"opus packet is too large"}});
  EXPECT_TRUE(client.write_speaker(std::vector<uint8_t>(1000, 1), 2880, 0));
  EXPECT_EQ(client.write_speaker({}, 3840, 0).error(), SessionError{SessionError::InvalidMedia{"empty opus packet"}});
  ASSERT_EQ(s.script->written.size(), 3u);
  EXPECT_EQ(s.script->written[1].time.value, 1920u);
  EXPECT_EQ(s.script->written[1].time.rate, 48000u);
}

TEST(ClientSessionLive, ReceivedVideoWaitsForAKeyframeAndAsksAtMostTwiceASecond) {
  ScriptedRoad s;
  s.to_live();
  s.script->writers["0"] = {rtc::h264Codec(102, 103, "42e028")};
  auto& requests = s.script->keyframe_requests;
  s.feed({camera_frame(false, true)});
  EXPECT_EQ(requests.size(), 1u) << "a non-keyframe right after going live";
  s.feed({camera_frame(false, true)}, 200 * kMs);
  EXPECT_EQ(requests.size(), 1u) << "200 ms later";
  s.feed({camera_frame(false, true)}, 300 * kMs);
  EXPECT_EQ(requests.size(), 2u) << "500 ms after the first";
  EXPECT_EQ(s.events_named("Video"), 0u);
  s.feed({camera_frame(true, true), camera_frame(false, true)});
  EXPECT_EQ(s.events_named("Video"), 2u);
  // A gap: a request at once, and nothing until the next keyframe.
  s.feed({camera_frame(false, false), camera_frame(false, true)}, 600 * kMs);
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(s.events_named("Video"), 2u);
  s.feed({camera_frame(true, true)});
  EXPECT_EQ(s.events_named("Video"), 3u);
  // The application's own requests are not limited, and postpone the automatic ones.
  EXPECT_TRUE(s.road->client->request_keyframe());
  EXPECT_TRUE(s.road->client->request_keyframe());
  EXPECT_EQ(requests.size(), 5u);
  s.feed({camera_frame(false, false)}, 100 * kMs);
  EXPECT_EQ(requests.size(), 5u);
}

TEST(ClientSessionLive, RoomStateWatchdog) {
  ScriptedRoad s;
  s.to_live();
  auto silence = [&] { return s.road->all<SessionEvent::RoomState>(); };
  for (int i = 0; i < 4; ++i) s.feed({on_channel(kRoom.encode())}, 5 * kS);
  EXPECT_EQ(silence().size(), 4u);
  for (const auto& r : silence()) EXPECT_TRUE(r.state);
  s.feed({}, 12 * kS);
  ASSERT_EQ(silence().size(), 5u);
  EXPECT_FALSE(silence().back().state);
  s.feed({}, 18 * kS);
  EXPECT_EQ(silence().size(), 5u) << "30 s of silence still give one";
  s.feed({on_channel(kRoom.encode())});
  s.feed({}, 12 * kS);
  EXPECT_EQ(silence().size(), 7u) << "the next room state re-arms it";
  EXPECT_FALSE(silence().back().state);
}

TEST(ClientSessionLive, ChannelMessagesOutsideTheLivePhase) {
  {
    // A bye ends the session in any state.
    ScriptedRoad s;
    s.to_connecting();
    s.feed({rtc::RtcOutput{ev::ChannelOpen{ScriptedRoad::kChannel, "pontiq"}}});
    ASSERT_EQ(s.road->client->state(), State::Connecting);
    s.feed({on_channel(m::Bye{m::ByeReason::Superseded}.encode())});
    EXPECT_EQ(s.road->closed(), (Closed{CloseReason::Superseded, "bye"}));
  }
  ScriptedRoad s;
  s.to_live();
  auto& client = *s.road->client;
  s.feed({on_channel(m::ErrorMessage{ErrorCode::GrantExpired, std::nullopt}.encode())});
  EXPECT_EQ(client.state(), State::Live);
  EXPECT_EQ(s.road->sink->count("pontiq.session.renew_refused"), 1u);
  // A present with an extra key is unreadable.
  auto present = m::Present{true, std::nullopt}.encode();
  present[0] = static_cast<uint8_t>(present[0] + 1);
  for (uint8_t b : {0x61, 0x78, 0x01}) present.push_back(b);
  s.feed({on_channel(present), on_channel(m::Present{true, std::nullopt}.encode())});
  EXPECT_EQ(s.road->sink->count("pontiq.channel.unreadable_message"), 1u);
  EXPECT_EQ(s.road->all<SessionEvent::Present>(), (std::vector<SessionEvent::Present>{{true, false}}));
  // Draining: room messages and media are dropped, a bye still ends it.
  client.handle_signaling_closed(client.latest());
  s.feed({on_channel(kRoom.encode()), camera_frame(true, true), on_channel(m::Bye{m::ByeReason::Expired}.encode())});
  EXPECT_EQ(s.road->closed(), (Closed{CloseReason::Expired, "bye"}));
  EXPECT_EQ(s.events_named("RoomState"), 0u);
  EXPECT_EQ(s.events_named("Video"), 0u);
}

TEST(ClientSessionLive, RequestsOutsideTheLivePhase) {
  ScriptedRoad s;
  s.to_connecting();
  auto& client = *s.road->client;
  EXPECT_EQ(client.send_profile(m::Profile::named("Ann")).error(), SessionError{SessionError::NotLive{}});
  EXPECT_EQ(client.write_screen(std::vector<uint8_t>{0, 0, 1}, false, 0).error(),
            SessionError{SessionError::NotLive{}});
  EXPECT_EQ(client.renew(std::vector<uint8_t>{1}).error(), SessionError{SessionError::NotLive{}});
  client.close();
  EXPECT_EQ(client.send_leave().error(), SessionError{SessionError::Closed{}});
  EXPECT_EQ(client.request_keyframe().error(), SessionError{SessionError::Closed{}});
}

TEST(ClientSessionLive, RenewalsAndAFullChannel) {
  ScriptedRoad s;
  s.to_live();
  auto& client = *s.road->client;
  auto& world = s.road->world;
  auto other = world.grant();
  other.hold_id = "hold-2";
  EXPECT_EQ(client.renew(world.issuer.sign_grant(other)).error(), SessionError{SessionError::WrongHold{}});
  EXPECT_TRUE(s.script->channel_writes.empty());
  EXPECT_TRUE(client.renew(std::vector<uint8_t>{1, 2, 3}).error().is<SessionError::Protocol>());

  auto later = world.grant();
  later.exp += 600;
  const auto renewed = world.issuer.sign_grant(later);
  ASSERT_TRUE(client.renew(renewed));
  s.road->pump();
  EXPECT_EQ(s.road->all<SessionEvent::GrantRenewed>(), (std::vector<SessionEvent::GrantRenewed>{{later.exp}}));
  ASSERT_EQ(s.script->channel_writes.size(), 1u);
  EXPECT_EQ(m::Renew::decode(s.script->channel_writes[0])->grant, renewed);

  // A full send buffer refuses the renewal, and drops the other messages quietly.
  s.script->channel_accepts = false;
  EXPECT_EQ(client.renew(renewed).error(),
            SessionError{SessionError::Engine{"the data channel's send buffer is full"}});
  const std::pair<std::function<std::expected<void, SessionError>()>, const char*> sends[] = {
      {[&] { return client.send_leave(); }, "pontiq.leave.dropped"},
      {[&] { return client.send_present(false, true); }, "pontiq.present.dropped"},
      {[&] { return client.send_profile(m::Profile{}); }, "pontiq.profile.dropped"},
      {[&] { return client.send_camera_use(false); }, "pontiq.camera_use.dropped"},
      {[&] { return client.send_show_tv_picture(); }, "pontiq.tv_picture.dropped"},
      {[&] {
         return client.send_ptz(m::PtzRequest{m::PtzOp::Stop, std::nullopt, std::nullopt});
       },
       "pontiq.ptz.dropped"},
  };
  for (const auto& [send, diagnostic] : sends) {
    EXPECT_TRUE(send()) << diagnostic;
    EXPECT_EQ(s.road->sink->count(diagnostic), 1u) << diagnostic;
  }
  EXPECT_EQ(s.road->all<SessionEvent::GrantRenewed>().size(), 1u);
  // A channel the engine no longer knows is not live.
  s.script->channels.clear();
  EXPECT_EQ(client.send_leave().error(), SessionError{SessionError::NotLive{}});
}

}  // namespace live

}  // namespace
}  // namespace talpontiq::session::client_session
