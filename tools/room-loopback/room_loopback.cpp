// tal-room-loopback: the road from pairing to a shared window, on one machine.
//
// Pairs our client half with our box half over the code shown on the TV (both code slots, one
// wrong code refused), then connects the client engine (full ICE, offers) and the box engine
// (ICE-lite, answers) over real UDP sockets on 127.0.0.1 and carries the committed 1080p H.264
// stream to the box, the box's camera back, audio both ways and data-channel messages, and ends
// with keyframe requests and an orderly close. Prints what happened; exits 1 on any failure.
// Secrets (codes' keys, the SRTP keys) are never printed.

#include <fmt/core.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "protocol/core/pake.h"
#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/udp_loop.h"

namespace {

namespace pake = talpontiq::core::pake;
namespace rtc = talpontiq::rtc;
namespace rtc_event = talpontiq::rtc::rtc_event;
using rtc::testing::UdpEnd;

pake::Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
template <size_t N>
pake::Bytes bytes(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// One pairing attempt: the client types `typed`, the box shows `shown` (its two code slots).
// Answers the slot the box accepted, or the refusal's text.
struct Pairing {
  bool ok = false;
  size_t slot = 0;
  std::string why;
};
Pairing pair(std::string_view typed, const std::vector<pake::Bytes>& shown) {
  pake::Key32 clientSeed{}, boxSeed{}, authority{};
  pake::PublicKey65 clientPub{};
  pake::SessionId session{};
  randombytes_buf(clientSeed.data(), clientSeed.size());
  randombytes_buf(boxSeed.data(), boxSeed.size());
  randombytes_buf(authority.data(), authority.size());
  randombytes_buf(session.data(), session.size());
  clientPub[0] = 0x04;
  randombytes_buf(clientPub.data() + 1, clientPub.size() - 1);
  const std::vector<std::string> scopes{"screen-to-tv", "mic", "speaker"};

  auto pending = pake::client_start(clientSeed, talpontiq::core::cbor::as_bytes(typed), clientPub, authority);
  const std::vector<pake::Bytes> clientMessages{bytes(pending.messages[0]), bytes(pending.messages[1])};
  auto box = pake::box_start(boxSeed, shown, clientPub, authority, clientMessages);
  if (!box) return {false, 0, describe(box.error())};
  std::vector<pake::Bytes> boxMessages;
  for (const auto& m : box->messages()) boxMessages.push_back(bytes(m));
  auto proof = std::move(pending).confirm(session, scopes, boxMessages);
  if (!proof) return {false, 0, describe(proof.error())};
  std::vector<pake::Bytes> confirmations;
  for (const auto& c : proof->confirmations) confirmations.push_back(bytes(c));
  auto verdict = std::move(*box).verify(session, scopes, confirmations);
  if (!verdict) return {false, 0, "box: " + describe(verdict.error())};
  // The box proves the grant it issues under the slot's key; the client checks that proof.
  const pake::Bytes grant = bytes(std::string_view("a signed hold grant"));
  if (auto checked = proof->verify_box(verdict->slot, grant, verdict->grant_tag(grant)); !checked)
    return {false, 0, "client: " + describe(checked.error())};
  return {true, verdict->slot, {}};
}

template <typename T>
size_t count(const rtc::testing::EngineEnd& e) {
  return e.all<T>().size();
}
size_t media(const rtc::testing::EngineEnd& e, rtc::MediaKind kind) {
  size_t n = 0;
  for (const auto& d : e.all<rtc_event::MediaData>()) n += d.kind == kind;
  return n;
}

int fail(const std::string& what) {
  fmt::print("FAILED: {}\n", what);
  return 1;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return fail("libsodium did not start");

  // Pairing: the TV shows two codes (the current one and the one before it).
  const std::vector<pake::Bytes> shown{bytes(std::string_view("000111")), bytes(std::string_view("482913"))};
  const auto good = pair("482913", shown);
  if (!good.ok) return fail("pairing with the code on the TV: " + good.why);
  fmt::print("pairing: code in slot {} accepted by the box; the client checked the box's proof over its grant\n",
             good.slot);
  const auto wrong = pair("482914", shown);
  if (wrong.ok) return fail("pairing with a wrong code was accepted");
  fmt::print("pairing: a wrong code is refused ({})\n", wrong.why);

  // The session's two engines on loopback.
  UdpEnd client, box;
  if (!client.ok() || !box.ok()) return fail("no UDP socket on 127.0.0.1");
  const rtc::Instant start = rtc::testing::monotonicNow();
  auto clientRtc = rtc::Rtc::create(start, rtc::testing::clientConfig());
  auto boxRtc = rtc::Rtc::create(start, rtc::testing::boxConfig());
  if (!clientRtc || !boxRtc) return fail("engine creation");
  client.end.rtc = std::move(*clientRtc);
  box.end.rtc = std::move(*boxRtc);
  if (!client.end.rtc->addLocalCandidate(client.end.address) || !box.end.rtc->addLocalCandidate(box.end.address))
    return fail("host candidates refused");
  const auto mids = rtc::testing::negotiate(*client.end.rtc, *box.end.rtc);
  if (!mids) return fail("offer and answer");
  fmt::print("rtc: offer (camera, mic to receive; speaker, screen to send; data channel) answered by the box\n");

  auto open = [&] { return client.end.channel() && box.end.channel(); };
  if (!rtc::testing::runUdp({&client, &box}, open, 10 * rtc::kNanosPerSecond))
    return fail("ICE, DTLS and the data channel did not come up within 10 s");
  fmt::print("rtc: connected over UDP on loopback in {} ms; data channel open\n",
             (rtc::testing::monotonicNow() - start) / rtc::kNanosPerMilli);

  const auto& units = rtc::testing::fixtureAccessUnits();
  const rtc::ChannelId channel = *client.end.channel();
  size_t sent = 0;
  const rtc::Instant mediaStart = rtc::testing::monotonicNow();
  auto sendSome = [&] {
    // 30 frames and 30 audio packets a second, paced by the loop's wakes.
    const rtc::Instant now = rtc::testing::monotonicNow();
    while (sent < units.size() && now - mediaStart >= static_cast<int64_t>(sent) * 33 * rtc::kNanosPerMilli) {
      const rtc::MediaTime video{sent * 3000, 90000};
      const rtc::MediaTime audio{sent * 960, 48000};
      const std::vector<uint8_t> opus(120, static_cast<uint8_t>(sent));
      (void)client.end.rtc->writer(mids->screen)->write(102, now, video, units[sent].bytes);
      (void)box.end.rtc->writer(mids->camera)->write(102, now, video, units[sent].bytes);
      (void)client.end.rtc->writer(mids->speaker)->write(111, now, audio, opus);
      (void)box.end.rtc->writer(mids->mic)->write(111, now, audio, opus);
      (void)client.end.rtc->channelWrite(channel, std::vector<uint8_t>(2000, static_cast<uint8_t>(sent)));
      (void)box.end.rtc->channelWrite(channel, std::vector<uint8_t>(3000, static_cast<uint8_t>(sent)));
      ++sent;
    }
  };
  auto arrived = [&] {
    return sent == units.size() && media(box.end, rtc::MediaKind::Video) == units.size() &&
           media(client.end, rtc::MediaKind::Video) == units.size() &&
           media(box.end, rtc::MediaKind::Audio) == units.size() &&
           media(client.end, rtc::MediaKind::Audio) == units.size() &&
           count<rtc_event::ChannelData>(client.end) == units.size() &&
           count<rtc_event::ChannelData>(box.end) == units.size();
  };
  const bool all = rtc::testing::runUdp({&client, &box}, arrived, 20 * rtc::kNanosPerSecond, sendSome);

  size_t exact = 0, keyframes = 0, bytesSeen = 0, i = 0;
  for (const auto& d : box.end.all<rtc_event::MediaData>()) {
    if (d.kind != rtc::MediaKind::Video || i >= units.size()) continue;
    exact += d.data == units[i].bytes && d.keyframe == units[i].keyframe;
    keyframes += d.keyframe;
    bytesSeen += d.data.size();
    ++i;
  }
  fmt::print("rtc: screen to the box: {}/{} H.264 frames of 1920x1080 ({} keyframes, {} bytes), {} byte-exact\n", i,
             units.size(), keyframes, bytesSeen, exact);
  fmt::print("rtc: camera to the client: {}/{} frames; audio {}/{} and {}/{} packets; messages {}/{} and {}/{}\n",
             media(client.end, rtc::MediaKind::Video), units.size(), media(box.end, rtc::MediaKind::Audio),
             units.size(), media(client.end, rtc::MediaKind::Audio), units.size(),
             count<rtc_event::ChannelData>(box.end), units.size(), count<rtc_event::ChannelData>(client.end),
             units.size());
  if (!all || exact != units.size()) return fail("not everything arrived intact");

  if (!client.end.rtc->writer(mids->camera)->requestKeyframe() || !box.end.rtc->writer(mids->screen)->requestKeyframe())
    return fail("keyframe request");
  auto requested = [&] {
    return count<rtc_event::KeyframeRequest>(client.end) > 0 && count<rtc_event::KeyframeRequest>(box.end) > 0;
  };
  if (!rtc::testing::runUdp({&client, &box}, requested, 5 * rtc::kNanosPerSecond))
    return fail("keyframe requests did not cross");
  fmt::print("rtc: keyframe requests reached both senders\n");

  if (!client.end.rtc->close()) return fail("close");
  auto ended = [&] { return count<rtc_event::ChannelClose>(box.end) > 0 && count<rtc_event::Closed>(box.end) > 0; };
  if (!rtc::testing::runUdp({&client, &box}, ended, 5 * rtc::kNanosPerSecond))
    return fail("the box did not hear the close");
  fmt::print("rtc: the client closed; the box saw the channel close and the end of the session\n");
  for (const auto* end : {&client.end, &box.end})
    if (!end->errors.empty()) return fail(describe(end->errors.front()));
  return 0;
}
