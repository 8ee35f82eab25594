#include "protocol/session/testing/session_pair.h"

#include <poll.h>

#include <algorithm>

#include "protocol/rtc/testing/loopback.h"

namespace talpontiq::session::testing {
namespace {

std::string describe_signal(char side, const signal::Signal& s) {
  return std::string(1, side) + ":" + signal_summary(s);
}

}  // namespace

struct SessionPair::Udp {
  rtc::testing::LoopbackSocket client;
  rtc::testing::LoopbackSocket box;
};

SessionPair::SessionPair(PairOptions options) : options_(std::move(options)), net_(options_.link) {
  if (options_.udp) {
    udp_ = std::make_unique<Udp>();
    now_ = start_ = client_wake_ = box_wake_ = rtc::testing::monotonicNow();
  }
  client_address_ = udp_ ? udp_->client.address() : *rtc::SocketAddress::parse("10.0.0.1:40000");
  box_address_ = udp_ ? udp_->box.address() : *rtc::SocketAddress::parse("10.0.0.2:50000");
  if (options_.box_scopes) world.config.scopes = *options_.box_scopes;
  world.state = core::verify::BoxState(64, 5);  // the box already knows the grants' epoch
  epoch = 5;

  core::messages::Nonce16 nonce_b{};
  nonce_b.fill(0x42);
  const types::SocketAddress box_candidates[] = {peer::from_rtc(box_address_)};
  auto b = box_session::BoxSession::create(
      now_, wall(), box_candidates, nonce_b, diag::Diag(box_diag),
      options_.box_engine ? options_.box_engine : peer::rtc_engine(seeded_random(options_.seed + 100)));
  if (b) box.emplace(std::move(*b));

  auto grant = world.grant();
  if (options_.scopes) grant.scopes = *options_.scopes;
  auto config = client_config(world, grant, {peer::from_rtc(client_address_)}, options_.seed, diag::Diag(client_diag));
  if (options_.client_engine) config.engine = options_.client_engine;
  auto c = client_session::ClientSession::create(std::move(config), now_);
  if (c) client.emplace(std::move(*c));
}

SessionPair::~SessionPair() = default;

uint64_t SessionPair::wall() const {
  return core::testing::kT0 + static_cast<uint64_t>(std::max<Instant>(0, now_ - start_) / 1'000'000'000);
}

void SessionPair::send(types::Datagram d) {
  const auto from = peer::to_rtc(d.source);
  const auto to = peer::to_rtc(d.destination);
  if (udp_) {
    (from == client_address_ ? udp_->client : udp_->box).sendTo(to, d.contents);
  } else {
    net_.send(now_, rtc::Datagram{from, to, std::move(d.contents)});
  }
}

void SessionPair::start() {
  client->start(now_, wall());
  pump();
}

void SessionPair::to_box(const signal::Signal& s) {
  signals.push_back(describe_signal('c', s));
  box->handle_signal(context(), s, now_);
  pump();
}

void SessionPair::to_client(const signal::Signal& s) {
  signals.push_back(describe_signal('b', s));
  client->handle_signal(s, now_, wall());
  pump();
}

void SessionPair::pump() {
  for (int rounds = 0; rounds < 10000; ++rounds) {
    bool busy = false;
    for (;;) {
      auto out = client->poll_output();
      if (auto* t = std::get_if<types::Timeout>(&out)) {
        client_wake_ = t->at;
        break;
      }
      busy = true;
      if (auto* s = std::get_if<signal::Signal>(&out)) {
        std::optional<signal::Signal> sent = client_to_box ? client_to_box(*s) : std::optional<signal::Signal>(*s);
        if (!sent) continue;
        signals.push_back(describe_signal('c', *sent));
        box->handle_signal(context(), *sent, now_);
      } else if (auto* t = std::get_if<types::Transmit>(&out)) {
        send(std::move(t->datagram));
      } else {
        client_events.push_back(std::get<types::SessionEvent>(std::move(out)));
      }
    }
    for (;;) {
      auto out = box->poll_output();
      if (auto* t = std::get_if<types::Timeout>(&out)) {
        box_wake_ = t->at;
        break;
      }
      busy = true;
      if (auto* s = std::get_if<signal::Signal>(&out)) {
        signals.push_back(describe_signal('b', *s));
        client->handle_signal(*s, now_, wall());
      } else if (auto* t = std::get_if<types::Transmit>(&out)) {
        send(std::move(t->datagram));
      } else {
        box_events.push_back(std::get<types::SessionEvent>(std::move(out)));
      }
    }
    for (auto& n : box->take_notices()) notices.push_back(std::move(n));
    if (!busy) return;
  }
}

bool SessionPair::run_until(const std::function<bool()>& done, Instant within) {
  const Instant until = (udp_ ? std::max(now_, rtc::testing::monotonicNow()) : now_) + within;
  pump();
  while (!done()) {
    const Instant next = std::min({until + 1, client_wake_, box_wake_});
    if (udp_) {
      const Instant wait = std::max<Instant>(0, next - rtc::testing::monotonicNow());
      pollfd fds[2] = {{udp_->client.fd(), POLLIN, 0}, {udp_->box.fd(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<Instant>(wait / 1'000'000, 20)));
      now_ = std::max(now_, rtc::testing::monotonicNow());
      udp_->client.receiveAll([&](const rtc::SocketAddress& from, std::span<const uint8_t> bytes) {
        client->handle_datagram(
            types::Datagram{{bytes.begin(), bytes.end()}, peer::from_rtc(from), peer::from_rtc(client_address_)}, now_);
      });
      udp_->box.receiveAll([&](const rtc::SocketAddress& from, std::span<const uint8_t> bytes) {
        box->handle_datagram(
            types::Datagram{{bytes.begin(), bytes.end()}, peer::from_rtc(from), peer::from_rtc(box_address_)}, now_);
      });
      if (now_ > until) {
        pump();
        return done();
      }
    } else {
      Instant at = next;
      if (auto d = net_.nextDelivery()) at = std::min(at, *d);
      if (at > until) {
        now_ = until;
        return done();
      }
      now_ = std::max(now_, at);
      for (auto& d : net_.deliver(now_)) {
        types::Datagram in{std::move(d.contents), peer::from_rtc(d.source), peer::from_rtc(d.destination)};
        if (d.destination == client_address_) {
          client->handle_datagram(in, now_);
        } else if (d.destination == box_address_) {
          box->handle_datagram(in, now_);
        }
      }
    }
    if (client_wake_ <= now_) client->handle_timeout(now_);
    if (box_wake_ <= now_) box->handle_timeout(context(), now_, epoch);
    pump();
  }
  return true;
}

bool SessionPair::go_live(Instant within) {
  start();
  return run_until(
      [&] {
        return !all<types::SessionEvent::Live>(client_events).empty() &&
               !all<types::SessionEvent::Live>(box_events).empty();
      },
      within);
}

std::optional<types::SessionEvent::Closed> SessionPair::client_closed() const {
  auto c = all<types::SessionEvent::Closed>(client_events);
  if (c.empty()) return std::nullopt;
  return c.front();
}

std::optional<types::SessionEvent::Closed> SessionPair::box_closed() const {
  auto c = all<types::SessionEvent::Closed>(box_events);
  if (c.empty()) return std::nullopt;
  return c.front();
}

std::vector<std::string> SessionPair::names(const std::vector<types::SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.name());
  return out;
}

}  // namespace talpontiq::session::testing
