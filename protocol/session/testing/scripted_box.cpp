#include "protocol/session/testing/scripted_box.h"

#include <algorithm>
#include <random>

namespace talpontiq::session::testing {
namespace {

namespace cs = core::session;

core::messages::Fp32 fp32(const rtc::Fingerprint& f) {
  core::messages::Fp32 out{};
  std::copy_n(f.bytes.begin(), std::min<size_t>(32, f.bytes.size()), out.begin());
  return out;
}

}  // namespace

rtc::RandomSource seeded_random(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

std::string signal_summary(const signal::Signal& s) {
  std::string entry(signal::Signal::tag_word(s.kind()));
  if (s.kind() == signal::Signal::Kind::Error) {
    auto bytes = signal::decode(s.field());
    auto m = bytes ? core::messages::ErrorMessage::decode(*bytes) : std::unexpected(core::error::DecodeError{});
    entry += ":" + (m ? std::string(m->code.as_str()) : std::string("?"));
  }
  return entry;
}

ScriptedBox::ScriptedBox(core::testing::BoxWorld& world, rtc::SocketAddress address, Instant now, uint64_t seed,
                         BoxScript s)
    : script(std::move(s)),
      world_(world),
      address_(address),
      rtc_([&] {
        auto c = peer::side_config(peer::Side::Box);
        c.random = seeded_random(seed);
        return std::move(*rtc::Rtc::create(now, std::move(c)));
      }()),
      core_(core::testing::kT0, script.welcome_fp ? *script.welcome_fp : fp32(rtc_->localFingerprint())),
      now_(now) {
  (void)rtc_->addLocalCandidate(address_);
  drain();
}

void ScriptedBox::on_signal(const signal::Signal& s, Instant now, uint64_t wall) {
  now_ = std::max(now_, now);
  wall_ = wall;
  using Kind = signal::Signal::Kind;
  switch (s.kind()) {
    case Kind::Hello: {
      auto bytes = signal::decode(s.field());
      if (!bytes) return;
      core::messages::Nonce16 nonce_b{};
      nonce_b.fill(0x42);
      apply(core_.handle(world_.config, world_.state, wall, cs::Input::Hello{nonce_b, *bytes}));
      break;
    }
    case Kind::Offer: {
      auto offer = rtc::SdpOffer::fromSdpString(s.field());
      if (!offer) return;
      if (client_dtls_fp_)
        rtc_->setRemoteFingerprint(rtc::Fingerprint{"sha-256", {client_dtls_fp_->begin(), client_dtls_fp_->end()}});
      auto answer = rtc_->acceptOffer(*offer);
      drain();
      if (!answer) return;
      std::string text = answer->toSdpString();
      if (script.rewrite_answer) text = script.rewrite_answer(std::move(text));
      (script.hold_answers ? held_answers : out_signals_).push_back(signal::Signal::answer(std::move(text)));
      break;
    }
    case Kind::Error:
      apply(core_.handle(world_.config, world_.state, wall, cs::Input::TransportClosed{}));
      break;
    default:
      break;
  }
}

void ScriptedBox::apply(std::vector<cs::Action> actions) {
  const bool verified = std::any_of(actions.begin(), actions.end(), [](const cs::Action& a) {
    return std::holds_alternative<cs::Action::Verified>(a.value);
  });
  for (auto& a : actions) {
    if (auto* send = std::get_if<cs::Action::Send>(&a.value)) {
      if (send->data_channel) {
        (void)send_on_channel(send->bytes);
      } else if (verified) {
        out_signals_.push_back(signal::Signal::welcome(signal::encode(send->bytes)));
      } else {
        out_signals_.push_back(signal::Signal::error(signal::encode(send->bytes)));
      }
    } else if (auto* v = std::get_if<cs::Action::Verified>(&a.value)) {
      client_dtls_fp_ = v->dtls_fp;
    }
  }
}

std::vector<signal::Signal> ScriptedBox::take_signals() {
  return std::exchange(out_signals_, {});
}

void ScriptedBox::drain() {
  for (int guard = 0; guard < 100000; ++guard) {
    auto out = rtc_->pollOutput();
    if (!out) {
      if (!rtc_->isAlive()) return;
      continue;
    }
    if (auto* t = std::get_if<rtc::RtcTimeout>(&*out)) {
      timeout_ = t->at;
      return;
    }
    if (auto* t = std::get_if<rtc::RtcTransmit>(&*out)) {
      out_datagrams_.push_back(std::move(t->datagram));
      continue;
    }
    auto& e = std::get<rtc::RtcEvent>(*out);
    if (std::holds_alternative<rtc::rtc_event::Connected>(e)) {
      connected_ = true;
      if (auto fp = rtc_->remoteFingerprint())
        apply(core_.handle(world_.config, world_.state, wall_, cs::Input::PeerFingerprint{fp32(*fp)}));
    } else if (auto* o = std::get_if<rtc::rtc_event::ChannelOpen>(&e)) {
      if (!channel_ && o->label == "pontiq") channel_ = o->id;
    }
    events_.push_back(std::move(e));
  }
}

void ScriptedBox::handle_datagram(Instant now, const rtc::Datagram& d) {
  now_ = std::max(now_, now);
  auto input = rtc::Rtc::parseInput(d.source, d.destination, d.contents);
  if (input && rtc_->isAlive() && rtc_->accepts(*input)) (void)rtc_->handleInput(now_, *input);
  drain();
}

void ScriptedBox::handle_timeout(Instant now) {
  now_ = std::max(now_, now);
  if (rtc_->isAlive()) (void)rtc_->handleTimeout(now_);
  drain();
}

std::vector<rtc::Datagram> ScriptedBox::take_transmits() {
  return std::exchange(out_datagrams_, {});
}

bool ScriptedBox::send_on_channel(const std::vector<uint8_t>& bytes) {
  if (!channel_) return false;
  auto r = rtc_->channelWrite(*channel_, bytes);
  drain();
  return r && *r;
}

void ScriptedBox::close_engine() {
  (void)rtc_->close();
  drain();
}

std::vector<std::vector<uint8_t>> ScriptedBox::received_on_channel() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : events_)
    if (const auto* d = std::get_if<rtc::rtc_event::ChannelData>(&e)) out.push_back(d->data);
  return out;
}

client_session::ClientSessionConfig client_config(const core::testing::BoxWorld& world,
                                                  const core::messages::HoldGrant& grant,
                                                  std::vector<types::SocketAddress> candidates, uint64_t seed,
                                                  diag::Diag diag) {
  client_session::ClientSessionConfig c{
      core::keys::TrustedCloudKeys(*core::keys::TrustedKey::create("cloud-1", world.issuer.public_key())),
      world.issuer.sign_grant(grant),
      std::move(candidates),
      [&world](core::cbor::ByteView tbs) -> std::optional<std::array<uint8_t, 64>> { return world.client.sign(tbs); },
      {},
      world.client.public_key(),
      std::move(diag),
      peer::rtc_engine(seeded_random(seed)),
  };
  c.nonce_c.fill(0x17);
  return c;
}

// ---- the road ------------------------------------------------------------------------------

Road::Road(RoadOptions options) : SessionDrive(options.udp, options.link), options_(std::move(options)) {
  box = std::make_unique<ScriptedBox>(world, box_address_, now_, options_.seed + 100, options_.box);
  auto grant = world.grant();
  if (options_.scopes) grant.scopes = *options_.scopes;
  auto config = client_config(world, grant, {peer::from_rtc(client_address_)}, options_.seed, diag::Diag(sink));
  if (options_.signer) config.signer = options_.signer;
  if (options_.engine) config.engine = options_.engine;
  auto made = client_session::ClientSession::create(std::move(config), now_);
  if (made) client.emplace(std::move(*made));
}

Road::~Road() = default;

void Road::to_client(const signal::Signal& s) {
  client->handle_signal(s, now_, wall());
  pump();
}

void Road::release_answers() {
  auto held = std::exchange(box->held_answers, {});
  for (auto& s : held) to_client(s);
}

void Road::pump() {
  for (int rounds = 0; rounds < 1000; ++rounds) {
    bool busy = drain(
        *client, client_wake_,
        [&](const signal::Signal& s) {
          log.push_back(signal_summary(s));
          client_signals.push_back(s);
          box->on_signal(s, now_, wall());
        },
        [&](types::SessionEvent e) {
          events.push_back(std::move(e));
          log.emplace_back(events.back().name());
        });
    for (auto& d : box->take_transmits()) send(std::move(d));
    if (deliver_box_signals) {
      for (auto& s : box->take_signals()) {
        busy = true;
        client->handle_signal(s, now_, wall());
      }
    }
    if (!busy) return;
  }
}

std::optional<types::SessionEvent::Closed> Road::closed() const {
  auto c = all<types::SessionEvent::Closed>();
  if (c.empty()) return std::nullopt;
  return c.front();
}

std::vector<std::string> Road::event_names() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.name());
  return out;
}

}  // namespace talpontiq::session::testing
