// Drives a box session with arbitrary signals, datagrams, data-channel bytes, media, engine
// reports, timers and closes, in whatever phase the input reaches: it must never crash, must
// report at most one Closed and nothing after it, and exactly one once closed.
#include <cstdlib>
#include <string>

#include "protocol/core/testing/box_fixture.h"
#include "protocol/session/box_session.h"
#include "protocol/session/testing/fuzz_input.h"
#include "protocol/session/testing/scripted_box.h"
#include "protocol/session/testing/scripted_engine.h"

using namespace talpontiq;
using namespace talpontiq::session;
namespace ev = rtc::rtc_event;

namespace {

constexpr types::Instant kStart = 1'000'000'000'000;

// A real client offer whose fingerprint is the one BoxWorld's hellos carry.
const std::string& good_offer() {
  static const std::string text = [] {
    auto c = peer::side_config(peer::Side::Client);
    c.random = testing::seeded_random(3);
    auto rtc = std::move(*rtc::Rtc::create(kStart, c));
    (void)rtc->addLocalCandidate(*rtc::SocketAddress::parse("10.0.0.1:40000"));
    rtc->addMedia(rtc::MediaKind::Video, rtc::Direction::RecvOnly);
    rtc->addMedia(rtc::MediaKind::Audio, rtc::Direction::RecvOnly);
    rtc->addMedia(rtc::MediaKind::Video, rtc::Direction::SendOnly);
    rtc->addChannel("pontiq");
    std::string sdp = rtc->createOffer()->first.toSdpString();
    std::string d1;
    for (int i = 0; i < 32; ++i) d1 += i ? ":D1" : "D1";
    for (size_t at = sdp.find("a=fingerprint:sha-256 "); at != std::string::npos;
         at = sdp.find("a=fingerprint:sha-256 ", at + 1))
      sdp.replace(at + 22, d1.size(), d1);
    return sdp;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::testing::BoxWorld world;
  world.state = core::verify::BoxState(64, 5);
  auto script = std::make_shared<testing::EngineScript>();
  script->idle_timeout = kStart + 7200'000'000'000;
  script->writers["0"] = {rtc::h264Codec(102, 103, "42e028")};
  script->writers["1"] = {rtc::opusCodec(111, "minptime=10;stereo=0;useinbandfec=1")};
  const types::SocketAddress local = types::SocketAddress::v4({10, 0, 0, 2}, 50000);
  auto made = box_session::BoxSession::create(kStart, core::testing::kT0, std::span(&local, 1),
                                              core::messages::Nonce16{}, {}, testing::scripted_engine(script));
  if (!made) std::abort();
  auto& box = *made;
  types::Instant now = kStart;
  uint64_t epoch = 5;
  std::vector<std::string> log;
  auto ctx = [&] {
    return box_session::Context{world.config, world.state,
                                core::testing::kT0 + static_cast<uint64_t>((now - kStart) / 1'000'000'000)};
  };
  auto pump = [&] {
    for (;;) {
      auto o = box.poll_output();
      if (std::holds_alternative<types::Timeout>(o)) return;
      if (auto* e = std::get_if<types::SessionEvent>(&o)) {
        log.emplace_back(e->name());
      } else {
        log.emplace_back("output");
      }
    }
  };
  testing::FuzzInput in{data, size};
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    switch (op % 12) {
      case 0:
        box.handle_signal(ctx(), signal::Signal::hello(signal::encode(world.hello(world.grant(), ctx().wall_unix))),
                          now);
        break;
      case 1:
        box.handle_signal(ctx(), signal::Signal::offer(good_offer()), now);
        break;
      case 2: {
        const auto kind = static_cast<signal::Signal::Kind>(in.byte() % 5);
        const auto b = in.bytes(in.byte());
        box.handle_signal(ctx(), signal::Signal(kind, std::string(b.begin(), b.end())), now);
        break;
      }
      case 3: {
        const auto b = in.bytes(in.byte() * 9u);
        box.handle_datagram(types::Datagram{b, types::SocketAddress::v4({10, 0, 0, 1}, 40000), local}, now);
        break;
      }
      case 4:
        script->channels = {1};
        script->remote = rtc::Fingerprint{"sha-256", std::vector<uint8_t>(32, in.byte() & 1 ? 0xd1 : 0x77)};
        script->outputs.push_back(rtc::RtcOutput{ev::Connected{}});
        script->outputs.push_back(rtc::RtcOutput{ev::ChannelOpen{1, "pontiq"}});
        script->outputs.push_back(rtc::RtcOutput{ev::MediaAdded{"0", rtc::MediaKind::Video, rtc::Direction::SendOnly}});
        script->outputs.push_back(rtc::RtcOutput{ev::MediaAdded{"1", rtc::MediaKind::Audio, rtc::Direction::SendOnly}});
        break;
      case 5:
        script->outputs.push_back(rtc::RtcOutput{ev::ChannelData{1, true, in.bytes(in.byte())}});
        break;
      case 6: {
        const uint8_t flags = in.byte();
        script->outputs.push_back(rtc::RtcOutput{
            ev::MediaData{flags & 1 ? "2" : "3", flags & 2 ? rtc::MediaKind::Audio : rtc::MediaKind::Video, 102, 0,
                          90000, (flags & 4) != 0, (flags & 8) != 0, now, in.bytes(in.byte())}});
        break;
      }
      case 7:
        if (in.byte() & 1) {
          script->outputs.push_back(std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Sctp, "x"}));
        } else {
          script->alive = false;
          script->outputs.push_back(std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Transport, "x"}));
        }
        break;
      case 8:
        now += static_cast<types::Instant>(in.byte()) * 100'000'000;
        if (in.byte() == 0xee) ++epoch;
        box.handle_timeout(ctx(), now, epoch);
        break;
      case 9: {
        const auto reason = core::session::CloseReason::from_value(in.byte() % 18);
        box.close(ctx(), *reason, now);
        break;
      }
      case 10: {
        const auto b = in.bytes(in.byte());
        (void)box.write_video(b, in.byte() & 1, now);
        (void)box.write_audio(b, in.byte(), now);
        break;
      }
      default:
        (void)box.send_room_state(
            core::messages::RoomState{core::messages::RecState::Off, core::messages::MicState::Live,
                                      core::messages::AudioState::Ok, core::messages::ScreenState::Off, std::nullopt});
        (void)box.request_screen_keyframe();
        (void)box.send_channel_error(core::error::ErrorCode::Busy);
        break;
    }
    pump();
    for (size_t i = 0; i + 1 < log.size(); ++i)
      if (log[i] == "Closed") std::abort();
  }
  box.close(ctx(), core::session::CloseReason::Released, now);
  pump();
  size_t closed = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != "Closed") continue;
    ++closed;
    if (i + 1 != log.size()) std::abort();
  }
  if (closed != 1) std::abort();
  return 0;
}
