// The I/O loop's turn rules on a manual clock, with a scripted WebSocket and UDP socket: leaving,
// shutting down, what the box's signalling does to the session, the receive wait and write retries.

#include "protocol/client/session/io.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "base/clock.h"
#include "protocol/core/testing/box_fixture.h"
#include "protocol/session/testing/scripted_box.h"

namespace talpontiq::client::session {
namespace {

using core::session::CloseReason;
using tal::base::ManualClock;
constexpr int64_t kMs = 1'000'000;

struct Script {
  std::deque<ws::ReadResult> reads;
  int reads_taken = 0;
  int blocked_flushes = 0;  // flushes that would block before one goes through
  bool fail_writes = false;
  std::vector<std::string> written;
  bool close_written = false;
  std::vector<int64_t> waits;
  std::vector<int64_t> sleeps;
};

class FakeSignals final : public SignalSocket {
 public:
  explicit FakeSignals(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ws::ReadResult read() override {
    if (s_->reads.empty()) return {};
    ++s_->reads_taken;
    ws::ReadResult r = std::move(s_->reads.front());
    s_->reads.pop_front();
    return r;
  }
  ws::WriteResult write_text(std::string_view text) override {
    if (s_->fail_writes) return {ws::WriteResult::Status::Failed, "connection reset"};
    s_->written.emplace_back(text);
    return {};
  }
  ws::WriteResult write_close() override {
    s_->close_written = true;
    return {};
  }
  ws::WriteResult flush() override {
    if (s_->blocked_flushes > 0) {
      --s_->blocked_flushes;
      return {ws::WriteResult::Status::WouldBlock, {}};
    }
    return {};
  }
  bool closed() const override { return false; }

 private:
  std::shared_ptr<Script> s_;
};

// Receiving blocks for the whole wait: the manual clock moves by it.
class FakeUdp final : public DatagramSocket {
 public:
  FakeUdp(std::shared_ptr<Script> s, ManualClock& clock) : s_(std::move(s)), clock_(clock) {}
  void set_wait(int64_t nanos) override { wait_ = nanos; }
  Received receive(std::span<uint8_t>) override {
    s_->waits.push_back(wait_);
    clock_.advance(wait_);
    return {};
  }
  std::expected<void, std::string> send(const SocketAddress&, std::span<const uint8_t>) override { return {}; }

 private:
  std::shared_ptr<Script> s_;
  ManualClock& clock_;
  int64_t wait_ = 0;
};

ws::ReadResult text(std::string t) {
  ws::ReadResult r;
  r.status = ws::ReadResult::Status::Message;
  r.message.kind = ws::Message::Kind::Text;
  r.message.data = std::move(t);
  return r;
}

ws::ReadResult close_message() {
  ws::ReadResult r;
  r.status = ws::ReadResult::Status::Message;
  r.message.kind = ws::Message::Kind::Close;
  return r;
}

struct Loop {
  ManualClock clock;
  core::testing::BoxWorld world;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<::talpontiq::session::diag::RecordingSink> sink =
      std::make_shared<::talpontiq::session::diag::RecordingSink>();
  std::optional<tal::base::Sender<Command>> commands;
  std::vector<ClientEvent> events;
  std::vector<bool> ended_while_closing;
  std::vector<int64_t> closed_at;
  std::unique_ptr<Io> io;
  int turns = 0;

  Loop() : clock(ManualClock::kDefaultStart, int64_t(core::testing::kT0) * 1'000'000'000) {
    const SocketAddress local = SocketAddress::v4({127, 0, 0, 1}, 40000);
    auto config = ::talpontiq::session::testing::client_config(world, world.grant(), {local}, 1,
                                                               ::talpontiq::session::diag::Diag(sink));
    auto client =
        ::talpontiq::session::client_session::ClientSession::create(std::move(config), clock.monotonicNanos());
    EXPECT_TRUE(client);
    auto [ctx, crx] = tal::base::channel<Command>();
    auto [stx, srx] = tal::base::bounded_channel<ScreenUnit>(kScreenChannelCapacity);
    commands.emplace(std::move(ctx));
    screen_keep = std::make_unique<tal::base::Sender<ScreenUnit>>(std::move(stx));
    IoParts parts{std::make_unique<FakeSignals>(script),
                  std::make_unique<FakeUdp>(script, clock),
                  local,
                  std::move(crx),
                  std::move(srx),
                  gate,
                  std::make_shared<Counters>(),
                  std::make_shared<speaker::Queue>(),
                  false,
                  true,
                  core::messages::Role::Owner,
                  [this](ClientEvent e) {
                    if (std::holds_alternative<ClientEvent::Closed>(e.kind)) {
                      ended_while_closing.push_back(gate->ended.load());
                      closed_at.push_back(clock.monotonicNanos());
                    }
                    events.push_back(std::move(e));
                  },
                  &clock,
                  [this](int64_t ns) {
                    script->sleeps.push_back(ns);
                    clock.advance(ns);
                  },
                  ::talpontiq::session::diag::Diag(sink)};
    io = std::make_unique<Io>(std::move(*client), std::move(parts), std::nullopt);
  }
  std::unique_ptr<tal::base::Sender<ScreenUnit>> screen_keep;

  void send(Command::Kind c) { ASSERT_TRUE(commands->try_send(Command{std::move(c)})); }
  // Turns until the loop ends or `limit` turns have run; true when it ended.
  bool run(int limit = 100000) {
    for (int i = 0; i < limit; ++i) {
      ++turns;
      if (!io->turn()) return true;
    }
    return false;
  }
  std::optional<ClientEvent::Closed> closed() const {
    for (const auto& e : events)
      if (auto* c = std::get_if<ClientEvent::Closed>(&e.kind)) return *c;
    return std::nullopt;
  }
};

TEST(IoLoop, LeaveThenShutDownClosesAtTheFirstTurnAfterTheGrace) {
  Loop loop;
  loop.io->start();
  const int64_t leave_at = loop.clock.monotonicNanos();
  // Before the session is live the leave message cannot be sent: the grace is kept all the same.
  loop.send(Command::Leave{});
  loop.send(Command::ShutDown{});
  ASSERT_TRUE(loop.run());
  ASSERT_EQ(loop.closed_at.size(), 1u);
  EXPECT_GE(loop.closed_at[0], leave_at + Io::kLeaveGrace);
  EXPECT_LT(loop.closed_at[0], leave_at + Io::kLeaveGrace + 2 * Io::kMaxWait);
  EXPECT_EQ(loop.closed()->reason, CloseReason(CloseReason::Released));
  EXPECT_EQ(loop.closed()->detail, "closed-by-application");
  EXPECT_EQ(loop.sink->count("pontiq.leave_unsent"), 1u);
  EXPECT_EQ(loop.ended_while_closing, std::vector<bool>{true});
  EXPECT_TRUE(loop.script->close_written);
  EXPECT_EQ(loop.events.size(), 1u);  // Closed is the only and last event
}

TEST(IoLoop, ShutDownOrALostCommandChannelClosesInTheSameTurn) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "channel dropped" : "shut down");
    Loop loop;
    loop.io->start();
    if (drop) {
      loop.commands.reset();
    } else {
      loop.send(Command::ShutDown{});
    }
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(loop.turns, 2);  // closed in the first turn, reported by the next turn's flush
    EXPECT_EQ(loop.script->waits.size(), 1u);
    EXPECT_EQ(loop.closed()->detail, "closed-by-application");
  }
}

TEST(IoLoop, WhatTheBoxSignalsEndsTheSessionAsItShould) {
  struct Case {
    const char* name;
    std::vector<ws::ReadResult> reads;
    CloseReason reason;
    std::string detail;
    int reads_taken;
    size_t refused_logs;
    size_t closed_logs;
  };
  ws::ReadResult failed;
  failed.status = ws::ReadResult::Status::Failed;
  failed.error = "connection reset";
  ws::ReadResult too_large = failed;
  too_large.too_large = true;
  ws::ReadResult ping;
  ping.status = ws::ReadResult::Status::Message;
  ping.message.kind = ws::Message::Kind::Ping;
  const std::vector<Case> cases = {
      {"malformed text", {text("{nope"), text("{}")}, CloseReason::TransportClosed, "signal-refused", 1, 1, 0},
      {"message over the bound", {too_large, text("{}")}, CloseReason::TransportClosed, "signal-refused", 1, 1, 0},
      {"box's close", {ping, close_message(), text("{}")}, CloseReason::TransportClosed, "signaling-closed", 2, 0, 0},
      {"read failure", {failed, text("{}")}, CloseReason::TransportClosed, "signaling-closed", 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    for (const auto& r : c.reads) loop.script->reads.push_back(r);
    loop.io->start();
    ASSERT_TRUE(loop.run());
    ASSERT_TRUE(loop.closed());
    EXPECT_EQ(loop.closed()->reason, c.reason);
    EXPECT_EQ(loop.closed()->detail, c.detail);
    EXPECT_EQ(loop.script->reads_taken, c.reads_taken);  // nothing more is read after the stop
    EXPECT_EQ(loop.sink->count("pontiq.signal_refused"), c.refused_logs);
    EXPECT_EQ(loop.sink->count("pontiq.signaling_closed"), c.closed_logs);
  }
}

TEST(IoLoop, TheReceiveWaitFollowsTheDeadline) {
  Loop loop;
  loop.io->start();
  ASSERT_FALSE(loop.run(1));
  EXPECT_EQ(loop.script->waits.back(), Io::kMaxWait);  // the hello's time-out is seconds away
  loop.clock.advance(11'000 * kMs);                    // past it: the next turn waits the least
  loop.run(1);
  EXPECT_EQ(loop.script->waits.back(), Io::kMinWait);
  ASSERT_TRUE(loop.run());
  EXPECT_EQ(loop.closed()->reason, CloseReason(CloseReason::HelloTimeout));
}

TEST(IoLoop, ASignalThatCannotBeWrittenEndsTheSession) {
  struct Case {
    const char* name;
    int blocked;
    bool fail;
    size_t sleeps;
    bool ends;
  };
  for (const Case& c : {Case{"blocked a while", 3, false, 3, false}, Case{"blocked for good", 1000, false, 200, true},
                        Case{"connection reset", 0, true, 0, true}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.script->blocked_flushes = c.blocked;
    loop.script->fail_writes = c.fail;
    loop.io->start();
    const bool ended = loop.run(3);
    EXPECT_EQ(loop.script->sleeps.size(), c.sleeps);
    EXPECT_EQ(ended, c.ends);
    if (c.ends) {
      EXPECT_EQ(loop.closed()->reason, CloseReason(CloseReason::TransportClosed));
      EXPECT_EQ(loop.closed()->detail, "signal-unsent");
      EXPECT_EQ(loop.sink->count("pontiq.signal_unsent"), 1u);
    } else {
      EXPECT_EQ(loop.script->written.size(), 1u);  // the hello went out
    }
  }
}

}  // namespace
}  // namespace talpontiq::client::session
