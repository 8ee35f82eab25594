#pragma once
// The loop that runs a client session against a box: datagrams over a simulated network on virtual
// time (optionally lossy) or over UDP sockets on 127.0.0.1 on the system's clock, both sides' timers,
// and the hand-over of outputs. What each side is, and what passes between them besides datagrams,
// is the subclass's.

#include <functional>
#include <memory>
#include <variant>

#include "protocol/rtc/testing/loopback.h"
#include "protocol/rtc/testing/sim_network.h"
#include "protocol/session/client_session.h"
#include "protocol/session/types.h"

namespace talpontiq::session::testing {

using types::Instant;

class SessionDrive {
 public:
  static constexpr Instant kStart = 1'000'000'000'000;

  SessionDrive(const SessionDrive&) = delete;
  SessionDrive& operator=(const SessionDrive&) = delete;

  Instant now() const { return now_; }
  uint64_t wall() const;
  rtc::testing::SimNetwork& network() { return net_; }

  void start();
  // Takes both sides' outputs and hands them across until both are quiet.
  virtual void pump() = 0;
  // Runs the network and both sides' timers until `done` or `within` nanoseconds pass.
  bool run_until(const std::function<bool()>& done, Instant within);
  void advance(Instant by) {
    run_until([] { return false; }, by);
  }

 protected:
  // `udp`: real sockets on 127.0.0.1 and the system's clock, else the simulated network.
  SessionDrive(bool udp, const tal::base::testing::LinkConditions& link);
  virtual ~SessionDrive();

  // The two sides, as the subclass holds them.
  virtual client_session::ClientSession& client_side() = 0;
  virtual Instant box_wake() const = 0;
  virtual void box_datagram(rtc::Datagram d) = 0;
  virtual void box_timeout() = 0;

  void send(rtc::Datagram d);
  void send(types::Datagram d) {
    send(rtc::Datagram{peer::to_rtc(d.source), peer::to_rtc(d.destination), std::move(d.contents)});
  }

  // Takes a session's outputs until it gives a Timeout, whose instant goes to `wake`: datagrams go
  // out, signals and events to the callers. Whether it gave anything else.
  template <typename Session, typename OnSignal, typename OnEvent>
  bool drain(Session& session, Instant& wake, OnSignal&& on_signal, OnEvent&& on_event) {
    for (bool busy = false;; busy = true) {
      auto out = session.poll_output();
      if (auto* t = std::get_if<types::Timeout>(&out)) {
        wake = t->at;
        return busy;
      }
      if (auto* s = std::get_if<signal::Signal>(&out)) {
        on_signal(*s);
      } else if (auto* t = std::get_if<types::Transmit>(&out)) {
        send(std::move(t->datagram));
      } else {
        on_event(std::get<types::SessionEvent>(std::move(out)));
      }
    }
  }

  rtc::SocketAddress client_address_, box_address_;
  Instant now_ = kStart;
  Instant client_wake_ = kStart;

 private:
  struct Udp;
  Instant clock() const;

  rtc::testing::SimNetwork net_;
  std::unique_ptr<Udp> udp_;
  Instant start_ = kStart;
};

}  // namespace talpontiq::session::testing
