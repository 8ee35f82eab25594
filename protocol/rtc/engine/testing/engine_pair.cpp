#include "protocol/rtc/engine/testing/engine_pair.h"

#include <fstream>
#include <iterator>
#include <random>

#include "protocol/rtc/media/h264_rtp.h"

namespace talpontiq::rtc::testing {
namespace {

RandomSource seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

RtcConfig common() {
  RtcConfig c;
  c.fingerprintVerification = true;
  c.clearCodecs();
  c.addCodec(h264Codec(102, 103, "42e028"));
  c.addCodec(opusCodec(111, "minptime=10;stereo=0;useinbandfec=1"));
  return c;
}

}  // namespace

const std::vector<FixtureUnit>& fixtureAccessUnits() {
  static const std::vector<FixtureUnit> units = [] {
    std::ifstream in(TAL_RTC_H264_FIXTURE, std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<FixtureUnit> out;
    bool haveSlice = false;
    for (const auto nal : splitAnnexB(stream)) {
      const uint8_t type = nal[0] & 0x1f;
      const bool slice = type == 1 || type == 5;
      const bool opens = (type >= 6 && type <= 9) || (slice && nal.size() > 1 && (nal[1] & 0x80) != 0);
      if (out.empty() || (opens && haveSlice)) {
        out.emplace_back();
        haveSlice = false;
      }
      auto& u = out.back();
      u.bytes.insert(u.bytes.end(), {0, 0, 0, 1});
      u.bytes.insert(u.bytes.end(), nal.begin(), nal.end());
      u.keyframe = u.keyframe || type == 5;
      haveSlice = haveSlice || slice;
    }
    return out;
  }();
  return units;
}

RtcConfig clientConfig() {
  RtcConfig c = common();
  c.iceLite = false;
  c.audioReorderWindow = 1;
  return c;
}

RtcConfig boxConfig() {
  RtcConfig c = common();
  c.iceLite = true;
  c.audioReorderWindow = 0;
  c.videoReorderWindow = 1024;
  c.videoMaxWaitNanos = 150 * kNanosPerMilli;
  return c;
}

std::optional<ClientMids> negotiate(Rtc& client, Rtc& box, std::string* offerText, std::string* answerText) {
  ClientMids mids;
  mids.camera = client.addMedia(MediaKind::Video, Direction::RecvOnly);
  mids.mic = client.addMedia(MediaKind::Audio, Direction::RecvOnly);
  mids.speaker = client.addMedia(MediaKind::Audio, Direction::SendOnly);
  mids.screen = client.addMedia(MediaKind::Video, Direction::SendOnly);
  client.addChannel("pontiq");
  auto offer = client.createOffer();
  if (!offer) return std::nullopt;
  const std::string text = offer->first.toSdpString();
  if (offerText) *offerText = text;
  auto parsed = SdpOffer::fromSdpString(text);
  if (!parsed) return std::nullopt;
  box.setRemoteFingerprint(client.localFingerprint());
  auto answer = box.acceptOffer(*parsed);
  if (!answer) return std::nullopt;
  const std::string answerSdp = answer->toSdpString();
  if (answerText) *answerText = answerSdp;
  auto parsedAnswer = SdpAnswer::fromSdpString(answerSdp);
  if (!parsedAnswer) return std::nullopt;
  client.setRemoteFingerprint(box.localFingerprint());
  if (!client.acceptAnswer(std::move(offer->second), *parsedAnswer)) return std::nullopt;
  return mids;
}

SimEnginePair::SimEnginePair(LinkConditions conditions, uint64_t seed)
    : SimEnginePair(clientConfig(), boxConfig(), conditions, seed) {}

SimEnginePair::SimEnginePair(RtcConfig c, RtcConfig b, LinkConditions conditions, uint64_t seed) : net_(conditions) {
  c.random = seeded(seed);
  b.random = seeded(seed + 100);
  client_.rtc = std::move(*Rtc::create(now_, c));
  box_.rtc = std::move(*Rtc::create(now_, b));
  client_.address = *SocketAddress::parse("10.0.0.1:40000");
  box_.address = *SocketAddress::parse("10.0.0.2:50000");
  (void)client_.rtc->addLocalCandidate(client_.address);
  (void)box_.rtc->addLocalCandidate(box_.address);
  if (auto m = negotiate(*client_.rtc, *box_.rtc)) mids_ = *m;
  drainBoth();
}

void SimEnginePair::drain(EngineEnd& e) {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto out = e.rtc->pollOutput();
    if (!out) {
      e.errors.push_back(out.error());
      continue;
    }
    if (auto* t = std::get_if<RtcTransmit>(&*out)) {
      if (!filter_ || filter_(t->datagram)) net_.send(now_, std::move(t->datagram));
    } else if (auto* ev = std::get_if<RtcEvent>(&*out)) {
      e.events.push_back(std::move(*ev));
    } else {
      e.timeout = std::get<RtcTimeout>(*out).at;
      return;
    }
  }
}

bool SimEnginePair::runUntil(const std::function<bool()>& done, int64_t within) {
  const Instant until = now_ + within;
  while (!done()) {
    Instant next = until + 1;
    for (EngineEnd* e : {&client_, &box_})
      if (e->rtc->isAlive()) next = std::min(next, e->timeout);
    if (auto d = net_.nextDelivery()) next = std::min(next, *d);
    if (next > until) {
      now_ = until;
      return done();
    }
    now_ = std::max(now_, next);
    for (auto& d : net_.deliver(now_)) {
      EngineEnd* e = d.destination == client_.address ? &client_ : d.destination == box_.address ? &box_ : nullptr;
      if (!e) continue;
      auto input = Rtc::parseInput(d.source, d.destination, d.contents);
      // Like its owner, the pair stops feeding an engine that closed or failed.
      if (input && e->rtc->isAlive() && e->rtc->accepts(*input)) {
        if (auto r = e->rtc->handleInput(now_, *input); !r) e->errors.push_back(r.error());
      }
      drain(*e);
    }
    for (EngineEnd* e : {&client_, &box_}) {
      if (e->timeout <= now_ && e->rtc->isAlive()) {
        if (auto r = e->rtc->handleTimeout(now_); !r) e->errors.push_back(r.error());
        drain(*e);
      }
    }
  }
  return true;
}

}  // namespace talpontiq::rtc::testing
