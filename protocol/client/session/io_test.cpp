// The I/O loop's turn rules on a manual clock, with a scripted WebSocket and UDP socket: leaving,
// shutting down, what the box's signalling does to the session, the receive wait, write retries and
// what ends the wait early.

#include "protocol/client/session/io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "protocol/core/testing/box_fixture.h"
#include "protocol/session/peer.h"
#include "protocol/session/testing/scripted_box.h"

namespace talpontiq::client::session {
namespace {

using core::session::CloseReason;
using tal::base::ManualClock;
constexpr int64_t kMs = 1'000'000;

ws::ReadResult text(std::string t);

struct Script {
  // When set, the box at the other end of both sockets.
  ::talpontiq::session::testing::ScriptedBox* box = nullptr;
  const ManualClock* clock = nullptr;
  std::deque<rtc::Datagram> inbound;
  std::deque<ws::ReadResult> reads;
  int reads_taken = 0;
  int ping_flood = 0;  // pings read after the scripted reads
  int blocked_flushes = 0;  // flushes that would block before one goes through
  bool fail_writes = false;
  std::vector<std::string> written;
  bool close_written = false;
  std::vector<int64_t> waits;
  std::vector<int64_t> sleeps;
  std::vector<int64_t> sent_at;  // each datagram and signal the client sent, by the clock
  // Runs at the start of each wait with its length: the application doing something meanwhile.
  std::function<void(int64_t wait)> during_wait;
};

class FakeSignals final : public SignalSocket {
 public:
  explicit FakeSignals(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ws::ReadResult read() override {
    if (s_->reads.empty() && s_->ping_flood > 0) {
      --s_->ping_flood;
      ++s_->reads_taken;
      ws::ReadResult ping;
      ping.status = ws::ReadResult::Status::Message;
      ping.message.kind = ws::Message::Kind::Ping;
      return ping;
    }
    if (s_->reads.empty()) return {};
    ++s_->reads_taken;
    ws::ReadResult r = std::move(s_->reads.front());
    s_->reads.pop_front();
    return r;
  }
  ws::WriteResult write_text(std::string_view t) override {
    if (s_->fail_writes) return {ws::WriteResult::Status::Failed, "connection reset"};
    s_->written.emplace_back(t);
    if (s_->clock) s_->sent_at.push_back(s_->clock->monotonicNanos());
    if (s_->box) {
      auto signal = ::talpontiq::session::signal::Signal::from_json(t);
      EXPECT_TRUE(signal);
      s_->box->on_signal(*signal, s_->clock->monotonicNanos(), uint64_t(s_->clock->wallNanos() / 1'000'000'000));
      for (auto& answer : s_->box->take_signals()) s_->reads.push_back(text(answer.to_json()));
      for (auto& d : s_->box->take_transmits()) s_->inbound.push_back(std::move(d));
    }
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

// Receiving blocks for the whole wait (the manual clock moves by it) unless the wake was signalled, as a
// real socket's poll would end at once.
class FakeUdp final : public DatagramSocket {
 public:
  FakeUdp(std::shared_ptr<Script> s, ManualClock& clock, std::shared_ptr<Wake> wake)
      : s_(std::move(s)), clock_(clock), wake_(std::move(wake)) {}
  void set_wait(int64_t nanos) override { wait_ = nanos; }
  Received receive(std::span<uint8_t> buffer) override {
    s_->waits.push_back(wait_);
    if (s_->during_wait) s_->during_wait(wait_);
    const bool woken = wake_ && wake_->drain();
    if (!woken && s_->box && s_->inbound.empty() &&
        clock_.monotonicNanos() + wait_ >= s_->box->next_timeout()) {
      clock_.setMonotonic(std::max(clock_.monotonicNanos(), s_->box->next_timeout()));
      s_->box->handle_timeout(clock_.monotonicNanos());
      for (auto& d : s_->box->take_transmits()) s_->inbound.push_back(std::move(d));
    }
    if (!s_->inbound.empty()) {
      rtc::Datagram d = std::move(s_->inbound.front());
      s_->inbound.pop_front();
      std::copy(d.contents.begin(), d.contents.end(), buffer.begin());
      return {Received::Status::Datagram, d.contents.size(), ::talpontiq::session::peer::from_rtc(d.source), {}};
    }
    if (!woken) clock_.advance(wait_);
    return {};
  }
  std::expected<void, std::string> send(const SocketAddress& to, std::span<const uint8_t> bytes) override {
    s_->sent_at.push_back(clock_.monotonicNanos());
    if (s_->box) {
      s_->box->handle_datagram(clock_.monotonicNanos(), rtc::Datagram{::talpontiq::session::peer::to_rtc(kLocal),
                                                                      ::talpontiq::session::peer::to_rtc(to),
                                                                      {bytes.begin(), bytes.end()}});
      for (auto& d : s_->box->take_transmits()) s_->inbound.push_back(std::move(d));
    }
    return {};
  }
  static inline const SocketAddress kLocal = SocketAddress::v4({127, 0, 0, 1}, 40000);

 private:
  std::shared_ptr<Script> s_;
  ManualClock& clock_;
  std::shared_ptr<Wake> wake_;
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
  std::shared_ptr<Wake> wake = Wake::create();
  std::shared_ptr<speaker::Queue> speaker = std::make_shared<speaker::Queue>();
  std::optional<tal::base::Sender<Command>> commands;
  std::vector<ClientEvent> events;
  std::vector<bool> ended_while_closing;
  std::vector<int64_t> closed_at;
  std::unique_ptr<Io> io;
  int turns = 0;

  std::unique_ptr<::talpontiq::session::testing::ScriptedBox> box;

  // With the speaker granted, the grant names it too.
  explicit Loop(bool with_box = false, bool speaker_granted = false)
      : clock(ManualClock::kDefaultStart, int64_t(core::testing::kT0) * 1'000'000'000) {
    const SocketAddress local = FakeUdp::kLocal;
    if (with_box) {
      box = std::make_unique<::talpontiq::session::testing::ScriptedBox>(
          world, *rtc::SocketAddress::parse("127.0.0.1:50000"), clock.monotonicNanos(), 2);
      script->box = box.get();
      script->clock = &clock;
    }
    auto grant = world.grant();
    if (speaker_granted) {
      grant.scopes = core::messages::ScopeSet{core::messages::Scope::Camera, core::messages::Scope::Mic,
                                              core::messages::Scope::Speaker, core::messages::Scope::ScreenToTv};
    }
    auto config = ::talpontiq::session::testing::client_config(world, grant, {local}, 1,
                                                               ::talpontiq::session::diag::Diag(sink));
    auto client =
        ::talpontiq::session::client_session::ClientSession::create(std::move(config), clock.monotonicNanos());
    EXPECT_TRUE(client);
    auto [ctx, crx] = tal::base::channel<Command>();
    auto [stx, srx] = tal::base::bounded_channel<ScreenUnit>(kScreenChannelCapacity);
    commands.emplace(std::move(ctx));
    screen_keep = std::make_unique<tal::base::Sender<ScreenUnit>>(std::move(stx));
    IoParts parts{std::make_unique<FakeSignals>(script),
                  std::make_unique<FakeUdp>(script, clock, wake),
                  local,
                  std::move(crx),
                  std::move(srx),
                  gate,
                  std::make_shared<Counters>(),
                  speaker,
                  speaker_granted,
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
                  ::talpontiq::session::diag::Diag(sink),
                  wake};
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
    bool datagram_behind = false;  // a datagram arrives in the same turn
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
      {"malformed text, a datagram behind it", {text("{nope"), text("{}")}, CloseReason::TransportClosed,
       "signal-refused", 1, 1, 0, true},
      {"message over the bound, a datagram behind it", {too_large, failed}, CloseReason::TransportClosed,
       "signal-refused", 1, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    for (const auto& r : c.reads) loop.script->reads.push_back(r);
    if (c.datagram_behind) {
      loop.script->inbound.push_back(rtc::Datagram{*rtc::SocketAddress::parse("127.0.0.1:50000"),
                                                   ::talpontiq::session::peer::to_rtc(FakeUdp::kLocal), {0, 1}});
    }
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

TEST(IoLoop, ASignallingFloodLeavesCommandsAndTimeOutsTheirTurn) {
  Loop loop;
  loop.script->ping_flood = 100000;
  loop.io->start();
  ASSERT_FALSE(loop.run(1));
  EXPECT_EQ(loop.script->reads_taken, Io::kSignalsPerTurn);
  EXPECT_EQ(loop.script->waits.back(), 0);  // the rest is read without waiting
  loop.send(Command::ShutDown{});
  ASSERT_TRUE(loop.run(3));
  EXPECT_EQ(loop.closed()->detail, "closed-by-application");
  EXPECT_LE(loop.script->reads_taken, 2 * Io::kSignalsPerTurn);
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

TEST(IoLoop, LiveTakesOneScreenUnitPerTurn) {
  Loop loop(true);
  loop.io->start();
  for (int i = 0; i < 20000 && !loop.gate->live.load(); ++i) ASSERT_TRUE(loop.io->turn());
  ASSERT_TRUE(loop.gate->live.load());
  ASSERT_EQ(loop.events.size(), 1u);
  const auto& connected = std::get<ClientEvent::Connected>(loop.events[0].kind);
  EXPECT_EQ(connected.hold_id, "hold-1");
  EXPECT_EQ(connected.scopes,
            (std::vector<core::messages::Scope>{core::messages::Scope::Camera, core::messages::Scope::Mic,
                                                core::messages::Scope::ScreenToTv}));
  EXPECT_EQ(loop.gate->scopes.load(), 1 | 2 | 8);

  const std::vector<uint8_t> unit{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(loop.screen_keep->try_send(ScreenUnit{unit, true, loop.clock.monotonicNanos()}));
  EXPECT_FALSE(loop.screen_keep->try_send(ScreenUnit{unit, true, 0}));  // the channel holds four
  for (int turn = 0; turn < 4; ++turn) {
    ASSERT_TRUE(loop.io->turn());
    // Exactly one place came free.
    EXPECT_TRUE(loop.screen_keep->try_send(ScreenUnit{unit, false, loop.clock.monotonicNanos()}));
    EXPECT_FALSE(loop.screen_keep->try_send(ScreenUnit{unit, false, 0}));
  }
  EXPECT_EQ(loop.sink->count("pontiq.screen_unsent"), 0u);
}

// A live session with nothing to do: the loop sleeps until the engine's next timer.
void go_live_and_idle(Loop& loop) {
  loop.io->start();
  for (int i = 0; i < 20000 && !loop.gate->live.load(); ++i) ASSERT_TRUE(loop.io->turn());
  ASSERT_TRUE(loop.gate->live.load());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(loop.io->turn());
}

TEST(IoLoop, WorkHandedToAnIdleSessionEndsItsWait) {
  const std::vector<uint8_t> unit{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88};
  enum class Work { ShutDown, ScreenUnit };
  for (const Work work : {Work::ShutDown, Work::ScreenUnit}) {
    SCOPED_TRACE(work == Work::ShutDown ? "a command" : "a screen unit");
    Loop loop(true);
    go_live_and_idle(loop);
    std::optional<int64_t> handed_at;
    size_t sent_before = 0;
    loop.script->during_wait = [&](int64_t wait) {
      if (handed_at || wait < 20 * kMs) return;  // only while the loop would sleep a while
      handed_at = loop.clock.monotonicNanos();
      sent_before = loop.script->sent_at.size();
      if (work == Work::ShutDown) {
        loop.send(Command::ShutDown{});
      } else {
        // Three at once: one goes out per turn, and the turns follow one another without a wait.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.screen_keep->try_send(ScreenUnit{unit, true, *handed_at}));
      }
    };
    for (int i = 0; i < 200 && !handed_at; ++i) ASSERT_TRUE(loop.io->turn());
    ASSERT_TRUE(handed_at);
    // The next turn carries it out, and what that makes the session send (the goodbye, the unit) leaves
    // with the flush after it: at the instant it was handed over, not a wait later.
    ASSERT_TRUE(loop.io->turn());
    if (work == Work::ShutDown) {
      (void)loop.io->turn();
    } else {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.io->turn());
    }
    const std::vector<int64_t> after(loop.script->sent_at.begin() + static_cast<ptrdiff_t>(sent_before),
                                     loop.script->sent_at.end());
    const auto at_once = std::count(after.begin(), after.end(), *handed_at);
    if (work == Work::ShutDown) {
      EXPECT_GE(at_once, 1);
      ASSERT_TRUE(loop.run());
      EXPECT_EQ(loop.closed()->detail, "closed-by-application");
    } else {
      EXPECT_GE(at_once, 3);
      EXPECT_EQ(loop.sink->count("pontiq.screen_unsent"), 0u);
    }
  }
}

TEST(IoLoop, TheSpeakerPumpKeepsTheApplicationsPaceWithNothingElseArriving) {
  Loop loop(true, true);
  go_live_and_idle(loop);
  const std::vector<int16_t> frame(speaker::kFrameSamples, 1000);
  int64_t next_push = loop.clock.monotonicNanos() + 20 * kMs;
  std::vector<int64_t> pushed;
  // The application hands over one 20 ms frame every 20 ms and nothing else happens.
  loop.script->during_wait = [&](int64_t wait) {
    if (pushed.size() >= 25 || loop.clock.monotonicNanos() + wait < next_push) return;
    loop.clock.setMonotonic(next_push);
    ASSERT_TRUE(loop.speaker->push(frame));
    pushed.push_back(next_push);
    next_push += 20 * kMs;
  };
  for (int i = 0; i < 2000 && pushed.size() < 25; ++i) ASSERT_TRUE(loop.io->turn());
  ASSERT_TRUE(loop.io->turn());
  ASSERT_EQ(pushed.size(), 25u);
  // Each frame went out at the instant it was handed over, not a wait later.
  for (const int64_t at : pushed) {
    EXPECT_NE(std::find(loop.script->sent_at.begin(), loop.script->sent_at.end(), at), loop.script->sent_at.end())
        << "frame handed over at +" << (at - pushed.front()) / kMs << " ms";
  }
  EXPECT_EQ(loop.speaker->queued(), 0u);
  EXPECT_EQ(loop.sink->count("pontiq.speaker_unsent"), 0u);
}

TEST(UdpSocketWait, EndsWhenAWakeOrSignallingArrives) {
  enum class By { Wake, Signal, Datagram };
  for (const By by : {By::Wake, By::Signal, By::Datagram}) {
    SCOPED_TRACE(by == By::Wake ? "wake" : by == By::Signal ? "signalling" : "datagram");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto wake = Wake::create();
    ASSERT_TRUE(wake);
    UdpSocket socket(fd);
    socket.watch(pair[0], wake);
    socket.set_wait(int64_t{20'000} * kMs);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (by == By::Wake) wake->signal();
      if (by == By::Signal) (void)!::write(pair[1], "x", 1);
      if (by == By::Datagram) {
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(out, "abc", 3, 0, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
        ::close(out);
      }
    });
    std::vector<uint8_t> buffer(2048);
    const auto started = std::chrono::steady_clock::now();
    const auto got = socket.receive(buffer);
    other.join();
    // Far less than the 20 s wait (the bound only tells a wait that did not end from one that did).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(got.status, by == By::Datagram ? DatagramSocket::Received::Status::Datagram
                                             : DatagramSocket::Received::Status::Nothing);
    if (by == By::Datagram) {
      EXPECT_EQ(got.size, 3u);
    }
    EXPECT_FALSE(wake->drain());  // a wake is used up by the wait it ended
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace talpontiq::client::session
