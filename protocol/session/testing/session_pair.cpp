#include "protocol/session/testing/session_pair.h"

#include <algorithm>

namespace talpontiq::session::testing {
namespace {

std::string describe_signal(char side, const signal::Signal& s) {
  return std::string(1, side) + ":" + signal_summary(s);
}

}  // namespace

SessionPair::SessionPair(PairOptions options)
    : SessionDrive(options.udp, options.link), options_(std::move(options)), box_wake_(now_) {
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

void SessionPair::box_datagram(rtc::Datagram d) {
  box->handle_datagram(types::Datagram{std::move(d.contents), peer::from_rtc(d.source), peer::from_rtc(d.destination)},
                       now_);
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
    bool busy = drain(
        *client, client_wake_,
        [&](const signal::Signal& s) {
          std::optional<signal::Signal> sent = client_to_box ? client_to_box(s) : std::optional<signal::Signal>(s);
          if (!sent) return;
          signals.push_back(describe_signal('c', *sent));
          box->handle_signal(context(), *sent, now_);
        },
        [&](types::SessionEvent e) { client_events.push_back(std::move(e)); });
    busy |= drain(
        *box, box_wake_,
        [&](const signal::Signal& s) {
          signals.push_back(describe_signal('b', s));
          client->handle_signal(s, now_, wall());
        },
        [&](types::SessionEvent e) { box_events.push_back(std::move(e)); });
    for (auto& n : box->take_notices()) notices.push_back(std::move(n));
    if (!busy) return;
  }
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
