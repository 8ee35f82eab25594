#include "protocol/session/testing/session_drive.h"

#include <poll.h>

#include <algorithm>

#include "protocol/core/testing/box_fixture.h"

namespace talpontiq::session::testing {

struct SessionDrive::Udp {
  rtc::testing::LoopbackSocket client;
  rtc::testing::LoopbackSocket box;
};

SessionDrive::SessionDrive(bool udp, const tal::base::testing::LinkConditions& link) : net_(link) {
  if (udp) {
    udp_ = std::make_unique<Udp>();
    now_ = start_ = client_wake_ = rtc::testing::monotonicNow();
  }
  client_address_ = udp_ ? udp_->client.address() : *rtc::SocketAddress::parse("10.0.0.1:40000");
  box_address_ = udp_ ? udp_->box.address() : *rtc::SocketAddress::parse("10.0.0.2:50000");
}

SessionDrive::~SessionDrive() = default;

uint64_t SessionDrive::wall() const {
  return core::testing::kT0 + static_cast<uint64_t>(std::max<Instant>(0, now_ - start_) / 1'000'000'000);
}

Instant SessionDrive::clock() const {
  return udp_ ? std::max(now_, rtc::testing::monotonicNow()) : now_;
}

void SessionDrive::send(rtc::Datagram d) {
  if (udp_) {
    (d.source == client_address_ ? udp_->client : udp_->box).sendTo(d.destination, d.contents);
  } else {
    net_.send(now_, std::move(d));
  }
}

void SessionDrive::start() {
  client_side().start(now_, wall());
  pump();
}

bool SessionDrive::run_until(const std::function<bool()>& done, Instant within) {
  const Instant until = clock() + within;
  pump();
  while (!done()) {
    Instant next = std::min({until + 1, client_wake_, box_wake()});
    if (udp_) {
      const Instant wait = std::max<Instant>(0, next - rtc::testing::monotonicNow());
      pollfd fds[2] = {{udp_->client.fd(), POLLIN, 0}, {udp_->box.fd(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<Instant>(wait / 1'000'000 + 1, 20)));
      now_ = clock();
      udp_->client.receiveAll([&](const rtc::SocketAddress& from, std::span<const uint8_t> bytes) {
        client_side().handle_datagram(
            types::Datagram{{bytes.begin(), bytes.end()}, peer::from_rtc(from), peer::from_rtc(client_address_)}, now_);
      });
      udp_->box.receiveAll([&](const rtc::SocketAddress& from, std::span<const uint8_t> bytes) {
        box_datagram(rtc::Datagram{from, box_address_, {bytes.begin(), bytes.end()}});
      });
      if (now_ > until) {
        pump();
        return done();
      }
    } else {
      if (auto d = net_.nextDelivery()) next = std::min(next, *d);
      if (next > until) {
        now_ = until;
        return done();
      }
      now_ = std::max(now_, next);
      for (auto& d : net_.deliver(now_)) {
        if (d.destination == client_address_) {
          client_side().handle_datagram(
              types::Datagram{std::move(d.contents), peer::from_rtc(d.source), peer::from_rtc(d.destination)}, now_);
        } else if (d.destination == box_address_) {
          box_datagram(std::move(d));
        }
      }
    }
    if (client_wake_ <= now_) client_side().handle_timeout(now_);
    if (box_wake() <= now_) box_timeout();
    pump();
  }
  return true;
}

}  // namespace talpontiq::session::testing
