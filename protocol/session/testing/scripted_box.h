#pragma once
// A room box for client-session tests: the protocol core's box half (hello, welcome, fingerprint,
// bye) on a bare ICE-lite engine, which misbehaves on request. `Road` runs a client session
// against it, on a simulated network on virtual time or on UDP sockets on 127.0.0.1.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core/box_session.h"
#include "protocol/core/testing/box_fixture.h"
#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/testing/loopback.h"
#include "protocol/rtc/testing/sim_network.h"
#include "protocol/session/client_session.h"
#include "protocol/session/diag.h"
#include "protocol/session/testing/session_drive.h"

namespace talpontiq::session::testing {

using types::Instant;

struct BoxScript {
  // Answers are held back for the test to hand over (Road::release_answers) instead of going out.
  bool hold_answers = false;
  // Rewrites the answer's SDP text before it goes out.
  std::function<std::string(std::string)> rewrite_answer;
  // The welcome names this DTLS fingerprint instead of the engine's own certificate's.
  std::optional<core::messages::Fp32> welcome_fp;
};

class ScriptedBox {
 public:
  ScriptedBox(core::testing::BoxWorld& world, rtc::SocketAddress address, Instant now, uint64_t seed,
              BoxScript script = {});

  // A signal from the client; what the box answers is queued for take_signals.
  void on_signal(const signal::Signal& s, Instant now, uint64_t wall);
  std::vector<signal::Signal> take_signals();

  void handle_datagram(Instant now, const rtc::Datagram& d);
  void handle_timeout(Instant now);
  std::vector<rtc::Datagram> take_transmits();
  Instant next_timeout() const { return timeout_; }

  // A message on the "pontiq" channel (false when it is not open).
  bool send_on_channel(const std::vector<uint8_t>& bytes);
  void close_engine();

  const rtc::SocketAddress& address() const { return address_; }
  rtc::Rtc& engine() { return *rtc_; }
  core::session::BoxSession& core() { return core_; }
  const std::vector<rtc::RtcEvent>& events() const { return events_; }
  std::vector<std::vector<uint8_t>> received_on_channel() const;
  bool connected() const { return connected_; }
  std::optional<rtc::ChannelId> channel() const { return channel_; }
  std::vector<signal::Signal> held_answers;
  BoxScript script;

 private:
  void apply(std::vector<core::session::Action> actions);
  void drain();

  core::testing::BoxWorld& world_;
  rtc::SocketAddress address_;
  std::unique_ptr<rtc::Rtc> rtc_;
  core::session::BoxSession core_;
  std::vector<signal::Signal> out_signals_;
  std::vector<rtc::Datagram> out_datagrams_;
  std::vector<rtc::RtcEvent> events_;
  std::optional<rtc::ChannelId> channel_;
  std::optional<core::messages::Fp32> client_dtls_fp_;
  Instant timeout_ = 0;
  Instant now_ = 0;
  uint64_t wall_ = 0;
  bool connected_ = false;
};

// The client's configuration for a BoxWorld grant, with a seeded engine.
client_session::ClientSessionConfig client_config(const core::testing::BoxWorld& world,
                                                  const core::messages::HoldGrant& grant,
                                                  std::vector<types::SocketAddress> candidates, uint64_t seed,
                                                  diag::Diag diag);

rtc::RandomSource seeded_random(uint64_t seed);

// A signal in short for test logs: its tag word, and for an error signal its code ("error:busy").
std::string signal_summary(const signal::Signal& s);

struct RoadOptions {
  bool udp = false;  // real sockets on 127.0.0.1 and the system's clock, else virtual time
  BoxScript box;
  std::optional<core::messages::ScopeSet> scopes;  // of the grant; BoxWorld's own when empty
  core::verify::HelloSigner signer;                // the client's identity when empty
  tal::base::testing::LinkConditions link;
  uint64_t seed = 1;
  peer::EngineFactory engine;  // the client's engine; a seeded real one when empty
};

class Road : public SessionDrive {
 public:
  explicit Road(RoadOptions options = {});
  ~Road();

  core::testing::BoxWorld world;
  std::shared_ptr<diag::RecordingSink> sink = std::make_shared<diag::RecordingSink>();
  std::optional<client_session::ClientSession> client;
  std::unique_ptr<ScriptedBox> box;
  std::vector<types::SessionEvent> events;
  std::vector<signal::Signal> client_signals;  // everything the client sent, in order
  // Every output of the client in order, in short: "hello", "error:wrong-box", "Welcomed", "Closed", ...
  std::vector<std::string> log;
  bool deliver_box_signals = true;

  // Takes the client's outputs and hands signals across until both are quiet.
  void pump() override;
  // Hands a signal to the client now, and pumps.
  void to_client(const signal::Signal& s);
  void release_answers();

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* p = e.as<T>()) out.push_back(*p);
    return out;
  }
  template <typename T>
  bool has() const {
    return !all<T>().empty();
  }
  std::optional<types::SessionEvent::Closed> closed() const;
  std::vector<std::string> event_names() const;

 private:
  client_session::ClientSession& client_side() override { return *client; }
  Instant box_wake() const override { return box->next_timeout(); }
  void box_datagram(rtc::Datagram d) override { box->handle_datagram(now_, d); }
  void box_timeout() override { box->handle_timeout(now_); }

  RoadOptions options_;
};

}  // namespace talpontiq::session::testing
