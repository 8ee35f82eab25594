#include "protocol/session/box_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/media/opus.h"
#include "protocol/media/testing/speech.h"
#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/session/testing/scripted_engine.h"
#include "protocol/session/testing/session_pair.h"

namespace talpontiq::session::box_session {
namespace {

using core::error::ErrorCode;
using core::messages::Scope;
using core::messages::ScopeSet;
using testing::PairOptions;
using testing::SessionPair;
using types::SessionEvent;
using Closed = SessionEvent::Closed;
namespace ev = rtc::rtc_event;
constexpr Instant kMs = 1'000'000;
constexpr Instant kS = 1'000'000'000;

TEST(BoxSessionPair, GoesLiveInMemory) {
  SessionPair pair;
  ASSERT_TRUE(pair.client && pair.box);
  ASSERT_TRUE(pair.go_live()) << ::testing::PrintToString(pair.signals);
  EXPECT_EQ(SessionPair::names(pair.box_events), (std::vector<std::string>{"Welcomed", "Live"}));
  EXPECT_EQ(SessionPair::names(pair.client_events), (std::vector<std::string>{"Welcomed", "Live"}));
  EXPECT_EQ(pair.signals, (std::vector<std::string>{"c:hello", "b:welcome", "c:offer", "b:answer"}));
}

const ScopeSet kAll{Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv};

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  *status = ::pclose(p);
  return out;
}

// Media and every message both ways over a live pair, checked on arrival.
void carry_everything(SessionPair& pair, const std::string& movie, bool virtual_time) {
  namespace m = core::messages;
  auto& client = *pair.client;
  auto& box = *pair.box;
  const auto& units = rtc::testing::fixtureAccessUnits();
  ASSERT_GE(units.size(), 8u);

  // Screen from the client, camera from the box: the 1080p fixture at 30 frames a second.
  for (const auto& u : units) {
    ASSERT_TRUE(client.write_screen(u.bytes, u.keyframe, pair.now()));
    ASSERT_TRUE(box.write_video(u.bytes, u.keyframe, pair.now()));
    pair.pump();
    pair.advance(33 * kMs);
  }
  // Opus speech both ways, 20 ms apart.
  auto encoder = media::opus::Encoder::create();
  ASSERT_TRUE(encoder);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < 50; ++i) {
    auto pcm = media::testing::speech(media::opus::kFrameSamples, i * media::opus::kFrameSamples);
    auto packet = encoder->encode_vec(pcm);
    ASSERT_TRUE(packet);
    packets.push_back(*packet);
    ASSERT_TRUE(client.write_speaker(*packet, (i + 1) * 960, pair.now()));
    ASSERT_TRUE(box.write_audio(*packet, (i + 1) * 960, pair.now()));
    pair.pump();
    pair.advance(20 * kMs);
  }
  // Every message of each side.
  ASSERT_TRUE(client.send_present(true, false));
  ASSERT_TRUE(client.send_profile(m::Profile::named("Ann")));
  ASSERT_TRUE(client.send_camera_use(true));
  ASSERT_TRUE(client.send_show_tv_picture());
  ASSERT_TRUE(client.send_ptz(m::PtzRequest{m::PtzOp::Home, std::nullopt, std::nullopt}));
  ASSERT_TRUE(client.send_leave());
  const m::RoomState room{m::RecState::On, m::MicState::Muted, m::AudioState::Ok, m::ScreenState::OnTv, std::nullopt};
  const m::PtzState ptz{{m::PtzCap::Move, m::PtzCap::Home}, {"door"}, false, true};
  ASSERT_TRUE(box.send_present(m::Present{false, m::PresentReason::Replaced}));
  ASSERT_TRUE(box.send_ptz_state(ptz));
  ASSERT_TRUE(box.send_offer_room(m::OfferRoom{7, 60}));
  ASSERT_TRUE(box.send_offer_withdrawn(m::OfferWithdrawn{7}));
  ASSERT_TRUE(box.send_room_state(room));
  ASSERT_TRUE(box.send_channel_error(ErrorCode::GrantExpired));
  pair.pump();
  pair.advance(1 * kS);

  const auto screen = SessionPair::all<SessionEvent::ScreenVideo>(pair.box_events);
  ASSERT_EQ(screen.size(), units.size());
  std::ofstream out(movie, std::ios::binary);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(screen[i].data, units[i].bytes) << "screen unit " << i;
    EXPECT_EQ(screen[i].keyframe, units[i].keyframe) << "screen unit " << i;
    out.write(reinterpret_cast<const char*>(screen[i].data.data()),
              static_cast<std::streamsize>(screen[i].data.size()));
  }
  out.close();
  const auto camera = SessionPair::all<SessionEvent::Video>(pair.client_events);
  ASSERT_EQ(camera.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(camera[i].data, units[i].bytes) << "camera unit " << i;
  // 33 ms at 90 kHz, when time is the test's own.
  if (virtual_time) {
    EXPECT_EQ(camera[1].rtp_timestamp - camera[0].rtp_timestamp, 2970u);
  }

  const auto speaker = SessionPair::all<SessionEvent::SpeakerAudio>(pair.box_events);
  const auto mic = SessionPair::all<SessionEvent::Audio>(pair.client_events);
  ASSERT_EQ(speaker.size(), packets.size());
  ASSERT_EQ(mic.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(speaker[i].data, packets[i]);
    EXPECT_EQ(mic[i].data, packets[i]);
  }
  EXPECT_EQ(speaker[1].rtp_timestamp - speaker[0].rtp_timestamp, 960u);

  auto box_names = SessionPair::names(pair.box_events);
  box_names.erase(std::remove_if(box_names.begin(), box_names.end(),
                                 [](const std::string& n) { return n == "ScreenVideo" || n == "SpeakerAudio"; }),
                  box_names.end());
  EXPECT_EQ(box_names, (std::vector<std::string>{"Welcomed", "Live", "Present", "Profile", "CameraUse", "ShowTvPicture",
                                                 "PtzRequest", "Leave"}));
  EXPECT_EQ(SessionPair::all<SessionEvent::Profile>(pair.box_events)[0].profile, m::Profile::named("Ann"));
  EXPECT_EQ(SessionPair::all<SessionEvent::Present>(pair.box_events)[0], (SessionEvent::Present{true, false}));
  EXPECT_TRUE(SessionPair::all<SessionEvent::CameraUse>(pair.box_events)[0].in_use);

  auto client_names = SessionPair::names(pair.client_events);
  client_names.erase(std::remove_if(client_names.begin(), client_names.end(),
                                    [](const std::string& n) { return n == "Video" || n == "Audio"; }),
                     client_names.end());
  // The channel error is only a diagnostic on the client.
  EXPECT_EQ(client_names, (std::vector<std::string>{"Welcomed", "Live", "Present", "PtzState", "RoomOffered",
                                                    "OfferWithdrawn", "RoomState"}));
  EXPECT_EQ(SessionPair::all<SessionEvent::Present>(pair.client_events)[0], (SessionEvent::Present{false, true}));
  EXPECT_EQ(SessionPair::all<SessionEvent::PtzState>(pair.client_events)[0].state, ptz);
  EXPECT_EQ(SessionPair::all<SessionEvent::RoomOffered>(pair.client_events)[0], (SessionEvent::RoomOffered{7, 60}));
  EXPECT_EQ(SessionPair::all<SessionEvent::RoomState>(pair.client_events)[0].state, room);
  EXPECT_EQ(pair.client_diag->count("pontiq.session.renew_refused"), 1u);
  EXPECT_EQ(pair.client->state(), client_session::State::Live);
  EXPECT_EQ(pair.box->phase(), core::session::Phase::Live);
}

void check_movie(const std::string& movie, size_t frames) {
  int status = -1;
  const std::string errors =
      run_command("timeout 60 ffmpeg -nostdin -v error -i " + movie + " -f null - 2>&1", &status);
  if (status != 0 && errors.find("not found") != std::string::npos) GTEST_SKIP() << "ffmpeg cannot run: " << errors;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  const std::string count = run_command(
      "timeout 60 ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
          movie,
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::stoul(count.empty() ? "0" : count), frames);
}

TEST(BoxSessionPair, CarriesMediaAndMessagesBothWaysInMemory) {
  PairOptions o;
  o.scopes = kAll;
  SessionPair pair(o);
  ASSERT_TRUE(pair.go_live());
  const std::string movie = ::testing::TempDir() + "/box_session_screen_memory.h264";
  carry_everything(pair, movie, true);
  check_movie(movie, rtc::testing::fixtureAccessUnits().size());
  std::remove(movie.c_str());
}

TEST(BoxSessionPair, CarriesMediaAndMessagesBothWaysOverLoopbackUdp) {
  PairOptions o;
  o.scopes = kAll;
  o.udp = true;
  SessionPair pair(o);
  ASSERT_TRUE(pair.go_live(10 * kS));
  const std::string movie = ::testing::TempDir() + "/box_session_screen_udp.h264";
  carry_everything(pair, movie, false);
  check_movie(movie, rtc::testing::fixtureAccessUnits().size());
  std::remove(movie.c_str());
}

std::string replace_nth(std::string text, std::string_view from, std::string_view to, int nth = 1) {
  size_t at = 0;
  for (int i = 0; i < nth; ++i) {
    at = text.find(from, i ? at + 1 : 0);
    if (at == std::string::npos) return text;
  }
  text.replace(at, from.size(), to);
  return text;
}

CloseReason rejected(ErrorCode c) {
  return CloseReason::hello_rejected(c);
}

Closed ended(CloseReason r, std::string detail) {
  return Closed{r, std::move(detail)};
}

// Each way the box ends a session, with what the client is told and both sides' reason and detail.
TEST(BoxSessionPair, Endings) {
  using Sig = signal::Signal;
  auto offer_rewrite = [](std::function<std::string(std::string)> f) {
    return [f](SessionPair& p) {
      p.client_to_box = [f](const Sig& s) -> std::optional<Sig> {
        if (s.kind() != Sig::Kind::Offer) return s;
        return Sig::offer(f(s.field()));
      };
      p.go_live(2 * kS);
    };
  };
  auto live_then = [](std::function<void(SessionPair&)> f) {
    return [f](SessionPair& p) {
      ASSERT_TRUE(p.go_live());
      f(p);
      p.advance(3 * kS);
    };
  };
  struct Case {
    const char* name;
    std::optional<ScopeSet> box_scopes;
    std::function<void(SessionPair&)> act;
    std::string last_signal;  // the last signal that crossed: what the client was told last
    Closed box_end;
    std::optional<Closed> client_end;
  };
  const auto peer_error = [](ErrorCode c) { return ended(rejected(c), "peer-error"); };
  const Case cases[] = {
      {"hello not base64", std::nullopt,
       [](SessionPair& p) {
         p.client_to_box = [](const Sig& s) -> std::optional<Sig> {
           return s.kind() == Sig::Kind::Hello ? Sig::hello("!!!") : s;
         };
         p.start();
       },
       "b:error:client-sig",
       ended(rejected(ErrorCode::ClientSig), core::session::describe(rejected(ErrorCode::ClientSig))),
       peer_error(ErrorCode::ClientSig)},
      {"an answer from the client", std::nullopt,
       [](SessionPair& p) {
         p.start();
         p.to_box(Sig::answer("v=0"));
       },
       "b:error:client-sig", ended(CloseReason::TransportClosed, "unexpected-signal"),
       peer_error(ErrorCode::ClientSig)},
      {"a second offer", std::nullopt,
       [](SessionPair& p) {
         std::optional<Sig> offer;
         p.client_to_box = [&offer](const Sig& s) -> std::optional<Sig> {
           if (s.kind() == Sig::Kind::Offer) offer = s;
           return s;
         };
         p.start();
         p.client_to_box = nullptr;
         p.to_box(*offer);
       },
       "b:error:client-sig", ended(CloseReason::TransportClosed, "unexpected-offer"), peer_error(ErrorCode::ClientSig)},
      {"an offer after live", std::nullopt, live_then([](SessionPair& p) { p.to_box(Sig::offer("v=0\r\n")); }),
       "b:error:client-sig", ended(CloseReason::TransportClosed, "unexpected-offer"), peer_error(ErrorCode::ClientSig)},
      {"an offer beyond the grant", ScopeSet{Scope::Camera, Scope::Mic, Scope::ScreenToTv},
       offer_rewrite([](std::string sdp) { return replace_nth(sdp, "a=recvonly", "a=sendonly", 2); }), "b:error:scope",
       ended(CloseReason::TransportClosed, "offer-beyond-grant"), peer_error(ErrorCode::Scope)},
      {"a sendrecv video section", std::nullopt,
       offer_rewrite([](std::string sdp) { return replace_nth(sdp, "a=recvonly", "a=sendrecv"); }),
       "b:error:client-sig", ended(CloseReason::TransportClosed, "offer-malformed"), peer_error(ErrorCode::ClientSig)},
      {"two audio recvonly sections", std::nullopt,
       offer_rewrite([](std::string sdp) { return replace_nth(sdp, "a=sendonly", "a=recvonly"); }),
       "b:error:client-sig", ended(CloseReason::TransportClosed, "offer-malformed"), peer_error(ErrorCode::ClientSig)},
      {"an offer whose fingerprint is not the hello's", std::nullopt, offer_rewrite([](std::string sdp) {
         const auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
         sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
         return sdp;
       }),
       "b:error:client-sig", ended(CloseReason::DtlsMismatch, "offer-fingerprint-mismatch"),
       peer_error(ErrorCode::ClientSig)},
      {"the client's error signal", std::nullopt,
       [](SessionPair& p) {
         p.start();
         p.to_box(Sig::error(signal::encode(core::messages::ErrorMessage{ErrorCode::Busy, std::nullopt}.encode())));
       },
       "c:error:busy", ended(CloseReason::TransportClosed, "peer-error"), std::nullopt},
      {"released while verified", std::nullopt,
       [](SessionPair& p) {
         p.client_to_box = [](const Sig& s) -> std::optional<Sig> {
           if (s.kind() == Sig::Kind::Offer) return std::nullopt;
           return s;
         };
         p.start();
         p.box->close(p.context(), CloseReason::Released, p.now());
         p.pump();
       },
       "b:error:grant-invalid", ended(CloseReason::Released, "closed-by-application"),
       peer_error(ErrorCode::GrantInvalid)},
      {"released while live", std::nullopt,
       live_then([](SessionPair& p) { p.box->close(p.context(), CloseReason::Released, p.now()); }), "b:answer",
       ended(CloseReason::Released, "closed-by-application"), ended(CloseReason::Released, "bye")},
      {"superseded by the application", std::nullopt,
       live_then([](SessionPair& p) { p.box->close(p.context(), CloseReason::Superseded, p.now()); }), "b:answer",
       ended(CloseReason::TransportClosed, "closed-by-application"),
       ended(CloseReason::TransportClosed, "peer-closed")},
      {"revoked", std::nullopt,
       live_then([](SessionPair& p) { p.box->close(p.context(), CloseReason::Revoked, p.now()); }), "b:answer",
       ended(CloseReason::Revoked, "closed-by-application"), ended(CloseReason::Revoked, "bye")},
      {"a higher epoch", std::nullopt, live_then([](SessionPair& p) { p.epoch = 6; }), "b:answer",
       ended(CloseReason::Superseded, core::session::describe(CloseReason::Superseded)),
       ended(CloseReason::Superseded, "bye")},
  };
  for (const auto& c : cases) {
    PairOptions o;
    o.scopes = kAll;
    o.box_scopes = c.box_scopes;
    SessionPair pair(o);
    c.act(pair);
    EXPECT_EQ(pair.box_closed(), c.box_end) << c.name;
    if (c.client_end) {
      EXPECT_EQ(pair.client_closed(), c.client_end) << c.name << " " << ::testing::PrintToString(pair.signals);
    }
    EXPECT_EQ(pair.signals.empty() ? "" : pair.signals.back(), c.last_signal) << c.name;
    EXPECT_EQ(SessionPair::all<Closed>(pair.box_events).size(), 1u) << c.name;
  }
}

TEST(BoxSessionPair, ARevokedHoldIsFencedAndAHigherEpochIsNoticedFirst) {
  SessionPair pair;
  ASSERT_TRUE(pair.go_live());
  pair.box->close(pair.context(), CloseReason::Revoked, pair.now());
  pair.pump();
  ASSERT_EQ(pair.notices.size(), 1u);
  EXPECT_EQ(pair.notices[0], (types::BoxNotice{types::BoxNotice::HoldEnded{"hold-1"}}));
  // A new session of the same box: a hello of that hold is refused.
  core::messages::Nonce16 nonce{};
  const types::SocketAddress candidates[] = {types::SocketAddress::v4({10, 0, 0, 3}, 50001)};
  auto again =
      BoxSession::create(pair.now(), pair.wall(), candidates, nonce, {}, peer::rtc_engine(testing::seeded_random(5)));
  ASSERT_TRUE(again);
  const auto hello = pair.world.hello(pair.world.grant(), pair.wall(), 9);
  again->handle_signal(pair.context(), signal::Signal::hello(signal::encode(hello)), pair.now());
  auto out = again->poll_output();
  const auto* sig = std::get_if<signal::Signal>(&out);
  ASSERT_TRUE(sig);
  auto message = core::messages::ErrorMessage::decode(*signal::decode(sig->field()));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->code, ErrorCode::GrantInvalid);

  SessionPair epoch;
  ASSERT_TRUE(epoch.go_live());
  epoch.epoch = 6;
  epoch.advance(1 * kS);
  ASSERT_GE(epoch.notices.size(), 1u);
  EXPECT_EQ(epoch.notices[0], (types::BoxNotice{types::BoxNotice::EpochAdvanced{6}}));
  EXPECT_EQ(epoch.client_closed(), ended(CloseReason::Superseded, "bye"));
}

TEST(BoxSessionPair, ARenewalEndToEnd) {
  SessionPair pair;
  ASSERT_TRUE(pair.go_live());
  auto later = pair.world.grant();
  later.exp += 900;
  ASSERT_TRUE(pair.client->renew(pair.world.issuer.sign_grant(later)));
  pair.advance(500 * kMs);
  EXPECT_EQ(SessionPair::all<SessionEvent::GrantRenewed>(pair.client_events),
            (std::vector<SessionEvent::GrantRenewed>{{later.exp}}));
  EXPECT_EQ(SessionPair::all<SessionEvent::GrantRenewed>(pair.box_events),
            (std::vector<SessionEvent::GrantRenewed>{{later.exp}}));
  EXPECT_EQ(pair.client->state(), client_session::State::Live);
  EXPECT_EQ(pair.box->phase(), core::session::Phase::Live);
}

TEST(BoxSessionPair, AFullSendBufferOnTheRealEngine) {
  // A client engine whose channel buffer holds little, on a link that stops carrying anything.
  PairOptions o;
  o.client_engine = [](Instant now, rtc::RtcConfig config) {
    config.channelSendBuffer = 4096;
    return peer::rtc_engine(testing::seeded_random(1))(now, std::move(config));
  };
  SessionPair pair(o);
  ASSERT_TRUE(pair.go_live());
  pair.network().setCutAll(true);
  auto& client = *pair.client;
  for (int i = 0; i < 1000 && pair.client_diag->count("pontiq.leave.dropped") == 0; ++i)
    ASSERT_TRUE(client.send_leave());
  EXPECT_EQ(pair.client_diag->count("pontiq.leave.dropped"), 1u) << "the buffer never filled";
  EXPECT_EQ(client.renew(pair.world.issuer.sign_grant(pair.world.grant())).error(),
            SessionError{SessionError::Engine{"the data channel's send buffer is full"}});
  EXPECT_TRUE(SessionPair::all<SessionEvent::GrantRenewed>(pair.client_events).empty());
}

TEST(BoxSessionPair, ScreenVideoAfterUnrepairedLossResumesAtAKeyframe) {
  SessionPair pair;
  ASSERT_TRUE(pair.go_live());
  const auto& units = rtc::testing::fixtureAccessUnits();
  const auto client_address = *rtc::SocketAddress::parse("10.0.0.1:40000");
  const auto box_address = *rtc::SocketAddress::parse("10.0.0.2:50000");
  for (int round = 0; round < 4; ++round) {
    // The second round crosses a link that loses half of everything, retransmissions included.
    pair.network().setConditions(client_address, box_address,
                                 tal::base::testing::LinkConditions{.loss = round == 1 ? 0.5 : 0.0, .seed = 9});
    for (const auto& u : units) {
      ASSERT_TRUE(pair.client->write_screen(u.bytes, u.keyframe, pair.now()));
      pair.pump();
      pair.advance(33 * kMs);
    }
  }
  pair.advance(1 * kS);
  const auto screen = SessionPair::all<SessionEvent::ScreenVideo>(pair.box_events);
  ASSERT_FALSE(screen.empty());
  EXPECT_LT(screen.size(), 4 * units.size()) << "nothing was lost";
  EXPECT_GT(SessionPair::all<SessionEvent::KeyframeWanted>(pair.client_events).size(), 0u);
  // Shown frames after a gap begin with a keyframe: a non-keyframe always follows its predecessor.
  EXPECT_TRUE(screen.front().keyframe);
  for (size_t i = 1; i < screen.size(); ++i) {
    if (!screen[i].keyframe) {
      EXPECT_EQ(screen[i].rtp_timestamp - screen[i - 1].rtp_timestamp, 2970u) << i;
    }
  }
  EXPECT_EQ(screen.back().rtp_timestamp, screen.front().rtp_timestamp + (4 * units.size() - 1) * 2970u)
      << "the last round arrives whole";
}

// A box session on a scripted engine, driven by hand: a real hello from BoxWorld, a real offer
// (its fingerprint the hello's), and the engine's reports as the test feeds them.
struct Rig {
  using Outputs = std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>>;
  static constexpr Instant kStart = 1'000'000'000'000;
  static constexpr rtc::ChannelId kChannel = 1;

  core::testing::BoxWorld world;
  std::shared_ptr<testing::EngineScript> script = std::make_shared<testing::EngineScript>();
  std::shared_ptr<diag::RecordingSink> sink = std::make_shared<diag::RecordingSink>();
  std::optional<BoxSession> box;
  std::vector<SessionEvent> events;
  std::vector<signal::Signal> signals;
  Instant now = kStart;

  Rig() {
    world.state = core::verify::BoxState(64, 5);
    script->idle_timeout = kStart + 7200 * kS;
    const types::SocketAddress candidates[] = {types::SocketAddress::v4({10, 0, 0, 2}, 50000)};
    auto b = BoxSession::create(now, core::testing::kT0, candidates, core::messages::Nonce16{}, diag::Diag(sink),
                                testing::scripted_engine(script));
    if (b) box.emplace(std::move(*b));
  }
  Context ctx() {
    return Context{world.config, world.state, core::testing::kT0 + static_cast<uint64_t>((now - kStart) / kS)};
  }
  void pump() {
    for (;;) {
      auto o = box->poll_output();
      if (std::holds_alternative<types::Timeout>(o)) return;
      if (auto* s = std::get_if<signal::Signal>(&o)) signals.push_back(*s);
      if (auto* e = std::get_if<SessionEvent>(&o)) events.push_back(*e);
    }
  }
  void feed(Outputs outputs, Instant after = 0) {
    for (auto& o : outputs) script->outputs.push_back(std::move(o));
    now += after;
    box->handle_timeout(ctx(), now, 5);
    pump();
  }
  void hello(core::messages::HoldGrant grant) {
    box->handle_signal(ctx(), signal::Signal::hello(signal::encode(world.hello(grant, ctx().wall_unix))), now);
    pump();
  }
  void to_verified() {
    hello(world.grant());
    ASSERT_EQ(box->phase(), core::session::Phase::Verified);
    // The box's media ids, as the engine reports them after the offer.
    feed({rtc::RtcOutput{ev::MediaAdded{"0", rtc::MediaKind::Video, rtc::Direction::SendOnly}},
          rtc::RtcOutput{ev::MediaAdded{"1", rtc::MediaKind::Audio, rtc::Direction::SendOnly}},
          rtc::RtcOutput{ev::MediaAdded{"3", rtc::MediaKind::Video, rtc::Direction::RecvOnly}},
          rtc::RtcOutput{ev::ChannelOpen{kChannel, "pontiq"}}});
    script->channels = {kChannel};
    script->remote = rtc::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0xd1)};  // the hello's
    script->writers["0"] = {rtc::h264Codec(102, 103, "42e028")};
    script->writers["1"] = {rtc::opusCodec(111, "minptime=10;stereo=0;useinbandfec=1")};
    script->writers["3"] = {rtc::h264Codec(102, 103, "42e028")};
  }
  void to_live() {
    to_verified();
    feed({rtc::RtcOutput{ev::Connected{}}});
    ASSERT_EQ(box->phase(), core::session::Phase::Live);
  }
  size_t named(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : events) n += e.name() == name ? 1 : 0;
    return n;
  }
};

rtc::RtcOutput screen_frame(bool keyframe, bool contiguous) {
  return rtc::RtcOutput{ev::MediaData{"3", rtc::MediaKind::Video, 102, 3000, 90000, keyframe, contiguous, 0,
                                      std::vector<uint8_t>{0, 0, 0, 1, static_cast<uint8_t>(keyframe ? 0x65 : 0x41)}}};
}

rtc::RtcOutput channel(std::vector<uint8_t> bytes) {
  return rtc::RtcOutput{ev::ChannelData{Rig::kChannel, true, std::move(bytes)}};
}

TEST(BoxSessionLive, ScreenVideoWaitsForAKeyframeAndAsksAtMostTwiceASecond) {
  Rig r;
  ASSERT_TRUE(r.box);
  r.to_verified();
  r.feed({screen_frame(true, true)});
  EXPECT_EQ(r.named("ScreenVideo"), 0u) << "dropped before live";
  r.feed({rtc::RtcOutput{ev::Connected{}}});
  r.feed({screen_frame(false, true)});
  EXPECT_EQ(r.named("ScreenVideo"), 0u);
  EXPECT_EQ(r.script->keyframe_requests.size(), 1u);
  r.feed({screen_frame(false, false)}, 200 * kMs);
  EXPECT_EQ(r.script->keyframe_requests.size(), 1u);
  r.feed({screen_frame(false, false)}, 300 * kMs);
  EXPECT_EQ(r.script->keyframe_requests.size(), 2u);
  EXPECT_EQ(r.named("ScreenVideo"), 0u);
  r.feed({screen_frame(true, true), screen_frame(false, true)});
  EXPECT_EQ(r.named("ScreenVideo"), 2u);
  // Asked for by the application: not limited.
  EXPECT_TRUE(r.box->request_screen_keyframe());
  EXPECT_TRUE(r.box->request_screen_keyframe());
  EXPECT_EQ(r.script->keyframe_requests, (std::vector<rtc::Mid>{"3", "3", "3", "3"}));
}

TEST(BoxSessionLive, ChannelMessagesAndRenewals) {
  namespace m = core::messages;
  Rig r;
  r.to_verified();
  r.feed({channel(m::Leave{}.encode())});
  EXPECT_EQ(r.named("Leave"), 0u) << "dropped while verified";
  EXPECT_EQ(r.box
                ->send_room_state(m::RoomState{m::RecState::Off, m::MicState::Live, m::AudioState::Ok,
                                               m::ScreenState::Off, std::nullopt})
                .error(),
            SessionError{SessionError::NotLive{}});
  r.feed({rtc::RtcOutput{ev::Connected{}}});
  r.feed({channel(m::Leave{}.encode())});
  EXPECT_EQ(r.named("Leave"), 1u);
  EXPECT_EQ(r.box->phase(), core::session::Phase::Live) << "a leave closes nothing by itself";

  // Unreadable bytes are a refused renewal: an error back on the channel, no event, still live.
  const size_t before = r.events.size();
  r.feed({channel({0xff, 0x00})});
  ASSERT_EQ(r.script->channel_writes.size(), 1u);
  EXPECT_EQ(m::ErrorMessage::decode(r.script->channel_writes[0])->code, ErrorCode::GrantInvalid);
  EXPECT_EQ(r.events.size(), before);
  EXPECT_EQ(r.box->phase(), core::session::Phase::Live);

  // The same expiry: accepted, no event. A later one: GrantRenewed. Fewer scopes: narrowed.
  r.feed({channel(r.world.renew(r.world.grant()))});
  EXPECT_EQ(r.named("GrantRenewed"), 0u);
  EXPECT_EQ(r.script->channel_writes.size(), 1u);
  auto later = r.world.grant();
  later.exp += 600;
  r.feed({channel(r.world.renew(later))});
  EXPECT_EQ(r.events.back(), (SessionEvent{SessionEvent::GrantRenewed{later.exp}}));
  auto narrower = later;
  narrower.exp += 600;
  narrower.scopes = ScopeSet{Scope::Camera, Scope::Mic};
  r.feed({channel(r.world.renew(narrower))});
  EXPECT_EQ(r.sink->count("pontiq.session.narrowed"), 1u);
  EXPECT_TRUE(r.box->write_video(std::vector<uint8_t>{0, 0, 1, 0x41}, false, r.now));
  EXPECT_EQ(r.box->request_screen_keyframe().error(), SessionError{SessionError::ScopeNotGranted{Scope::ScreenToTv}});
  // Every diagnostic of the box says so.
  for (const auto& e : r.sink->events()) EXPECT_EQ(*e.field("role"), "box") << e.name;
}

TEST(BoxSessionLive, MediaChecks) {
  Rig r;
  r.to_live();
  auto& box = *r.box;
  const std::vector<uint8_t> key4{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool keyframe;
    std::optional<std::string_view> error;
    size_t sent_after;
  };
  const Case video[] = {
      {"empty", {}, false, "empty access unit", 0},
      {"4194305 bytes", std::vector<uint8_t>(4194305, 0), false, "access unit is too large", 0},
      {"00 00 00", {0, 0, 0}, false, "access unit is not annex b", 0},
      {"a keyframe without PPS", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65}, true, "keyframe without in-band SPS and PPS", 0},
      {"a non-keyframe first", {0, 0, 1, 0x41, 0x9a}, false, std::nullopt, 0},
      {"a keyframe with four-byte start codes", key4, true, std::nullopt, 1},
      {"then a non-keyframe", {0, 0, 1, 0x41, 0x9a}, false, std::nullopt, 2},
  };
  for (const auto& c : video) {
    auto res = box.write_video(c.bytes, c.keyframe, r.now);
    if (c.error) {
      EXPECT_EQ(res.error(), SessionError{SessionError::InvalidMedia{*c.error}}) << c.name;
    } else {
      EXPECT_TRUE(res) << c.name;
    }
    EXPECT_EQ(r.script->written.size(), c.sent_after) << c.name;
  }
  const std::vector<uint8_t> packet(100, 3);
  EXPECT_TRUE(box.write_audio(packet, 960, r.now));
  EXPECT_EQ(box.write_audio(packet, 960, r.now).error(),
            SessionError{SessionError::InvalidMedia{"audio sample index must increase"}});
  EXPECT_EQ(box.write_audio(std::vector<uint8_t>(1001, 3), 1920, r.now).error(),
            SessionError{SessionError::InvalidMedia{"opus packet is too large"}});
  EXPECT_EQ(box.write_audio({}, 1920, r.now).error(), SessionError{SessionError::InvalidMedia{"empty opus packet"}});
  EXPECT_EQ(r.script->written.back().time.rate, 48000u);
  EXPECT_EQ(r.script->written.back().time.value, 960u);

  // The send buffer is full: messages are dropped with their diagnostic, and the calls succeed.
  namespace m = core::messages;
  r.script->channel_accepts = false;
  EXPECT_TRUE(box.send_channel_error(ErrorCode::Busy));
  EXPECT_TRUE(box.send_offer_room(m::OfferRoom{1, 30}));
  EXPECT_EQ(r.sink->count("pontiq.channel_error.dropped"), 1u);
  EXPECT_EQ(r.sink->count("pontiq.offer_room.dropped"), 1u);

  box.close(r.ctx(), CloseReason::Released, r.now);
  EXPECT_EQ(box.write_audio(packet, 5000, r.now).error(), SessionError{SessionError::Closed{}});
  EXPECT_EQ(box.send_present(m::Present{true, std::nullopt}).error(), SessionError{SessionError::Closed{}});
}

// How a verified session ends when the engine's view of the client's certificate, or the engine
// itself, lets it down: what the client is told last, and the reason and detail.
TEST(BoxSessionLive, EndingsAtTheDtlsCheck) {
  using Outputs = Rig::Outputs;
  auto other_fp = [](testing::EngineScript& e) {
    e.remote = rtc::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0x99)};
  };
  auto dies = [](testing::EngineScript& e) { e.alive = false; };
  const Outputs up{rtc::RtcOutput{ev::Connected{}}};
  const Outputs failure{std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Transport, "dtls"})};
  struct Case {
    const char* name;
    std::function<void(testing::EngineScript&)> before;
    Outputs outputs;
    Closed end;
    std::optional<ErrorCode> told;  // the error signal the client gets, if any
  };
  const Case cases[] = {
      {"no remote fingerprint", [](testing::EngineScript& e) { e.remote.reset(); }, up,
       Closed{CloseReason::TransportClosed, "dtls-fingerprint-unavailable"}, std::nullopt},
      {"a remote fingerprint of another hash",
       [](testing::EngineScript& e) { e.remote = rtc::Fingerprint{"sha-1", std::vector<uint8_t>(20, 1)}; }, up,
       Closed{CloseReason::TransportClosed, "dtls-fingerprint-unavailable"}, std::nullopt},
      {"another certificate", other_fp, up, Closed{CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch"},
       ErrorCode::ClientSig},
      {"the engine fails with the hello's certificate", dies, failure,
       Closed{CloseReason::TransportClosed, "engine-failed"}, std::nullopt},
      {"the engine fails with another certificate",
       [&](testing::EngineScript& e) {
         other_fp(e);
         dies(e);
       },
       failure, Closed{CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch"}, ErrorCode::ClientSig},
      {"ICE disconnects", [](testing::EngineScript&) {},
       Outputs{rtc::RtcOutput{ev::IceConnectionStateChange{rtc::IceState::Disconnected}}},
       Closed{CloseReason::TransportClosed, "ice-disconnected"}, std::nullopt},
      {"the engine closes", [](testing::EngineScript&) {}, Outputs{rtc::RtcOutput{ev::Closed{}}},
       Closed{CloseReason::TransportClosed, "peer-closed"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.box);
    r.to_verified();
    const size_t signals_before = r.signals.size();
    c.before(*r.script);
    r.feed(c.outputs);
    ASSERT_EQ(r.named("Closed"), 1u) << c.name;
    EXPECT_EQ(*r.events.back().as<Closed>(), c.end) << c.name;
    EXPECT_EQ(r.named("Live"), 0u) << c.name;
    std::optional<ErrorCode> told;
    for (size_t i = signals_before; i < r.signals.size(); ++i) {
      ASSERT_EQ(r.signals[i].kind(), signal::Signal::Kind::Error) << c.name;
      told = core::messages::ErrorMessage::decode(*signal::decode(r.signals[i].field()))->code;
    }
    EXPECT_EQ(told, c.told) << c.name;
  }
}

TEST(BoxSessionLive, WakeUps) {
  Rig r;
  r.to_verified();
  // At most 500 ms ahead while open.
  EXPECT_EQ(std::get<types::Timeout>(r.box->poll_output()).at, r.box->latest() + 500 * kMs);
  // A datagram that made the engine report the connection: the session wants to settle at once.
  r.script->outputs.push_back(rtc::RtcOutput{ev::Connected{}});
  r.box->handle_datagram(types::Datagram{std::vector<uint8_t>(20, 22), types::SocketAddress::v4({10, 0, 0, 1}, 40000),
                                         types::SocketAddress::v4({10, 0, 0, 2}, 50000)},
                         r.now + 10 * kMs);
  EXPECT_EQ(std::get<types::Timeout>(r.box->poll_output()).at, r.now + 10 * kMs);
  r.feed({}, 10 * kMs);
  EXPECT_EQ(r.box->phase(), core::session::Phase::Live);
  r.box->close(r.ctx(), CloseReason::Released, r.now);
  r.pump();
  EXPECT_EQ(std::get<types::Timeout>(r.box->poll_output()).at, r.box->latest() + 3600 * kS);
  std::ostringstream text;
  text << *r.box;
  EXPECT_EQ(text.str(), "BoxSession { phase: Closed, hold_id: none, closed: true, .. }");
}

}  // namespace
}  // namespace talpontiq::session::box_session
