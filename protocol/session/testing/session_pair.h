#pragma once
// A client session and a box session talking to each other: signals handed across directly,
// datagrams over a simulated network on virtual time (optionally lossy) or over UDP on 127.0.0.1.
// Grants, certificate and renewals come from BoxWorld; the box is woken at least every 500 ms.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core/testing/box_fixture.h"
#include "protocol/rtc/testing/sim_network.h"
#include "protocol/session/box_session.h"
#include "protocol/session/client_session.h"
#include "protocol/session/testing/scripted_box.h"
#include "protocol/session/testing/session_drive.h"

namespace talpontiq::session::testing {

struct PairOptions {
  bool udp = false;
  std::optional<core::messages::ScopeSet> scopes;  // of the grant; BoxWorld's own when empty
  std::optional<core::messages::ScopeSet> box_scopes;
  tal::base::testing::LinkConditions link;
  uint64_t seed = 1;
  peer::EngineFactory client_engine;  // seeded real engines when empty
  peer::EngineFactory box_engine;
};

class SessionPair : public SessionDrive {
 public:
  explicit SessionPair(PairOptions options = {});
  ~SessionPair();

  core::testing::BoxWorld world;
  std::shared_ptr<diag::RecordingSink> client_diag = std::make_shared<diag::RecordingSink>();
  std::shared_ptr<diag::RecordingSink> box_diag = std::make_shared<diag::RecordingSink>();
  std::optional<client_session::ClientSession> client;
  std::optional<box_session::BoxSession> box;
  std::vector<types::SessionEvent> client_events, box_events;
  std::vector<types::BoxNotice> notices;
  // Signals in the order they crossed: "c:hello", "b:welcome", "b:error:scope", ...
  std::vector<std::string> signals;
  uint64_t epoch = 0;  // handed to the box's timeouts
  // Changes or swallows (none) what the client signals to the box.
  std::function<std::optional<signal::Signal>(const signal::Signal&)> client_to_box;

  box_session::Context context() { return box_session::Context{world.config, world.state, wall()}; }

  void pump() override;
  bool go_live(Instant within = 5'000'000'000);
  // Hands a signal to one side as if the other had sent it, and pumps.
  void to_box(const signal::Signal& s);
  void to_client(const signal::Signal& s);

  template <typename T>
  static std::vector<T> all(const std::vector<types::SessionEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* p = e.as<T>()) out.push_back(*p);
    return out;
  }
  std::optional<types::SessionEvent::Closed> client_closed() const;
  std::optional<types::SessionEvent::Closed> box_closed() const;
  static std::vector<std::string> names(const std::vector<types::SessionEvent>& events);

 private:
  client_session::ClientSession& client_side() override { return *client; }
  Instant box_wake() const override { return box_wake_; }
  void box_datagram(rtc::Datagram d) override;
  void box_timeout() override { box->handle_timeout(context(), now_, epoch); }

  PairOptions options_;
  Instant box_wake_ = kStart;
};

}  // namespace talpontiq::session::testing
