#include "pontiq/audio/room_audio_client.h"

#include <sys/mman.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "platform/service/scripted_service.h"
#include "pontiq/audio/testing/virtual_room_audio_scheduler.h"

namespace pontiq::audio {
namespace {

using platform::service::ScriptedConnection;
using platform::service::ScriptedServiceConnector;
using platform::service::ScriptedSharedMemory;
using platform::service::ServiceError;
using platform::service::ServiceMessage;
using platform::service::ServiceReply;
using tal::base::kNanosPerMilli;
using tal::base::kNanosPerSecond;

const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
    "\"com.talvane.desktop.room-audio\"";

// Whether a mapping of the memory file `name` is still in this process.
bool isMapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Shared memory holding `size` bytes; a real region when `region`. Remembers where it was mapped.
struct Memory {
  std::shared_ptr<ScriptedSharedMemory> memory;
  std::shared_ptr<void*> address = std::make_shared<void*>(nullptr);
  explicit Memory(size_t size, bool region = true, bool mapFails = false) {
    memory = std::make_shared<ScriptedSharedMemory>(
        size,
        [region, at = address](void* p, size_t n) {
          *at = p;
          if (region) room_audio_shm_init(p, n);
        },
        mapFails);
  }
  room_audio_shm* shm() const { return static_cast<room_audio_shm*>(*address); }
};

ServiceReply reply(nlohmann::json body, std::shared_ptr<platform::service::SharedMemory> memory = nullptr) {
  return ServiceMessage{std::move(body), std::move(memory)};
}

ServiceReply accepted(const Memory& m) {
  return reply({{"ok", true}, {"version", 1}}, m.memory);
}

ScriptedConnection::Script answering(ServiceReply r) {
  ScriptedConnection::Script s;
  s.reply = std::move(r);
  return s;
}

// A client on virtual time, its helper connections scripted.
struct Fixture {
  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> queue = sched.makeQueue("room_audio.engine");
  std::shared_ptr<testing::VirtualRoomAudioScheduler> timers =
      std::make_shared<testing::VirtualRoomAudioScheduler>(sched);
  ScriptedServiceConnector connector;
  std::optional<std::string> requirement = kRequirement;
  double random = 0.5;
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<MappedRegion>> attached;
  int detached = 0;
  std::unique_ptr<RoomAudioClient> client;

  Fixture() {
    RoomAudioClient::Environment env;
    env.requirement = [this] { return requirement; };
    env.connect = [this](tal::base::SerialQueue& q) { return connector.connect(RoomAudioClient::kServiceName, q); };
    env.scheduler = timers;
    env.random = [this] { return random; };
    env.now = [this] { return static_cast<uint64_t>(sched.now()); };
    client = std::make_unique<RoomAudioClient>(std::move(env), [this](const std::string& l) { lines.push_back(l); });
  }
  ~Fixture() {
    queue->sync([&] { client.reset(); });
    for (const auto& r : attached) r->invalidate();
  }
  void start() {
    queue->sync([&] {
      client->start(
          *queue, [this](std::shared_ptr<MappedRegion> r) { attached.push_back(std::move(r)); },
          [this] { ++detached; });
    });
    sched.runReady();
  }
  void stop() {
    queue->sync([&] { client->stop(); });
    sched.runReady();
  }
  size_t connections() const { return connector.connections().size(); }
};

TEST(RetryBackoff, Delays) {
  struct Case {
    double random;
    std::vector<double> delays;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, {1, 2, 4, 8, 16, 30, 30}}, {2, {1, 2, 4, 8, 16, 30, 30}}, {0, {0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}},
      {-1, {0.25, 0.25, 0.25}},      {nan, {0.25, 0.25, 0.25}},     {inf, {0.25, 0.25, 0.25}},
      {0.5, {0.625, 1.125, 2.125}},
  };
  for (const auto& c : cases) {
    RetryBackoff backoff;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_DOUBLE_EQ(backoff.next(c.random), c.delays[i]) << c.random << " retry " << i + 1;
      EXPECT_EQ(backoff.attempt, static_cast<int64_t>(i + 1));
    }
  }
  RetryBackoff far;
  far.attempt = 1'000'000;
  EXPECT_DOUBLE_EQ(far.next(1), 30);
  far.reset();
  EXPECT_EQ(far.attempt, 0);
  EXPECT_DOUBLE_EQ(far.ceiling(), 1);
}

TEST(RoomAudioClient, WithoutUsableRequirementItStaysIdle) {
  struct Case {
    bool team;
    const char* line;
  };
  for (const Case c : {Case{false, "room_audio.attach_unavailable reason=no-team"},
                       Case{true, "room_audio.attach_unavailable reason=requirement-invalid"}}) {
    Fixture f;
    if (!c.team) f.requirement.reset();
    ScriptedConnection::Script refuse;
    refuse.acceptRequirement = false;
    f.connector.push(refuse);
    f.start();
    f.sched.runUntilIdle();
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(f.connections(), c.team ? 1u : 0u);
    if (c.team) {
      EXPECT_EQ(f.connector.last()->requirement(), kRequirement);
      EXPECT_TRUE(f.connector.last()->cancelled());
      EXPECT_FALSE(f.connector.last()->activated());
    }
    EXPECT_TRUE(f.timers->requests().empty());  // no retry

    // Only a new start tries again.
    f.stop();
    f.connector.push(refuse);
    f.start();
    EXPECT_EQ(f.lines.size(), 2u);
  }
}

TEST(RoomAudioClient, EveryFailedReplyRetriesWithItsReason) {
  struct Case {
    const char* name;
    std::function<ServiceReply(const Memory&)> answer;
    const char* reason;
  };
  const Case cases[] = {
      {"interrupted", [](const Memory&) { return ServiceReply{ServiceError::interrupted}; }, "interrupted"},
      {"invalid", [](const Memory&) { return ServiceReply{ServiceError::invalid}; }, "invalid"},
      {"signature", [](const Memory&) { return ServiceReply{ServiceError::signature}; }, "signature"},
      {"other error", [](const Memory&) { return ServiceReply{ServiceError::other}; }, "error"},
      {"array", [](const Memory& m) { return reply(nlohmann::json::array({1}), m.memory); }, "reply-type"},
      {"not JSON", [](const Memory& m) { return reply(nlohmann::json(nlohmann::json::value_t::discarded), m.memory); },
       "reply-type"},
      {"string", [](const Memory& m) { return reply("ok", m.memory); }, "reply-type"},
      {"refused version",
       [](const Memory& m) {
         return reply({{"ok", false}, {"reason", "version"}, {"version", 1}}, m.memory);
       },
       "refused-version"},
      {"refused busy",
       [](const Memory& m) {
         return reply({{"ok", false}, {"reason", "busy"}}, m.memory);
       },
       "refused-other"},
      {"refused without reason",
       [](const Memory& m) {
         return reply({{"ok", false}}, m.memory);
       },
       "refused-other"},
      {"no ok",
       [](const Memory& m) {
         return reply({{"version", 1}}, m.memory);
       },
       "refused-other"},
      {"ok not a bool",
       [](const Memory& m) {
         return reply({{"ok", 1}, {"version", 1}}, m.memory);
       },
       "refused-other"},
      {"version 2",
       [](const Memory& m) {
         return reply({{"ok", true}, {"version", 2}}, m.memory);
       },
       "reply-version"},
      {"version missing",
       [](const Memory& m) {
         return reply({{"ok", true}}, m.memory);
       },
       "reply-version"},
      {"version as text",
       [](const Memory& m) {
         return reply({{"ok", true}, {"version", "1"}}, m.memory);
       },
       "reply-version"},
      {"version 1.0",
       [](const Memory& m) {
         return reply({{"ok", true}, {"version", 1.0}}, m.memory);
       },
       "reply-version"},
      {"no shm",
       [](const Memory&) {
         return reply({{"ok", true}, {"version", 1}});
       },
       "no-region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Memory memory(room_audio_shm_size());
    f.connector.push(answering(c.answer(memory)));
    f.start();
    EXPECT_EQ(f.lines, std::vector<std::string>{
                           fmt::format("room_audio.attach_retry reason={} attempt=1 delay_ms=625", c.reason)});
    EXPECT_TRUE(f.connector.last()->cancelled());
    EXPECT_TRUE(f.attached.empty());
    EXPECT_EQ(f.detached, 0);
    // The request went out as the helper expects it.
    EXPECT_EQ(f.connector.last()->requests(), (std::vector<nlohmann::json>{{{"op", "attach"}, {"version", 1}}}));
    EXPECT_EQ(f.connector.last()->name(), RoomAudioClient::kServiceName);
    // The retry comes after the logged delay, not before.
    f.sched.runFor(625 * kNanosPerMilli - 1);
    EXPECT_EQ(f.connections(), 1u);
    f.sched.runFor(1);
    EXPECT_EQ(f.connections(), 2u);
  }
}

TEST(RoomAudioClient, MappingFailures) {
  struct Case {
    const char* name;
    Memory memory;
    const char* reason;
  };
  Case cases[] = {
      {"map refused", Memory(room_audio_shm_size(), true, true), "map"},
      {"empty", Memory(0), "map"},
      {"4096 bytes", Memory(4096, false), "layout"},
      {"not a region", Memory(room_audio_shm_size(), false), "layout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.connector.push(answering(accepted(c.memory)));
    f.start();
    EXPECT_EQ(f.lines, std::vector<std::string>{
                           fmt::format("room_audio.attach_retry reason={} attempt=1 delay_ms=625", c.reason)});
    EXPECT_FALSE(isMapped(c.memory.memory->name()));  // a refused mapping is released at once
  }
}

TEST(RoomAudioClient, AttachesBeatsAndReportsTheLoss) {
  Fixture f;
  Memory memory(room_audio_shm_size());
  f.connector.push(answering(accepted(memory)));
  f.start();
  EXPECT_EQ(f.lines, std::vector<std::string>{"room_audio.attached bytes=66240"});
  ASSERT_EQ(f.attached.size(), 1u);
  EXPECT_TRUE(f.connector.last()->activated());
  EXPECT_TRUE(f.attached[0]->isMapped());
  EXPECT_NE(memory.shm()->heartbeat, 0u);  // beaten at once

  const auto requests = f.timers->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].repeats);
  EXPECT_EQ(requests[0].intervalNanos, 50 * kNanosPerMilli);
  EXPECT_EQ(requests[0].queue, RoomAudioClient::kHeartbeatQueue);
  memory.shm()->heartbeat = 0;
  f.sched.runFor(50 * kNanosPerMilli - 1);
  EXPECT_EQ(memory.shm()->heartbeat, 0u);
  f.sched.runFor(1);
  EXPECT_NE(memory.shm()->heartbeat, 0u);

  // The helper goes away: the region is reported lost, the heartbeat stops, a retry follows.
  f.connector.last()->fail(ServiceError::interrupted);
  f.sched.runReady();
  EXPECT_EQ(f.detached, 1);
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{"room_audio.attached bytes=66240", "room_audio.detached reason=interrupted",
                                      "room_audio.attach_retry reason=interrupted attempt=1 delay_ms=625"}));
  EXPECT_TRUE(f.connector.last()->cancelled());
  // The owner invalidates; the client only lets go of it.
  EXPECT_TRUE(f.attached[0]->isMapped());
  memory.shm()->heartbeat = 0;
  f.sched.runFor(600 * kNanosPerMilli);
  EXPECT_EQ(memory.shm()->heartbeat, 0u);
  EXPECT_TRUE(isMapped(memory.memory->name()));
  f.attached[0]->invalidate();
  EXPECT_FALSE(isMapped(memory.memory->name()));
}

TEST(RoomAudioClient, DelaysGrowToTheCapAndStartOverAfterALongAttachment) {
  Fixture f;
  f.random = 1;
  for (int i = 0; i < 7; ++i) {
    ScriptedConnection::Script s;
    s.reply = ServiceReply{ServiceError::invalid};
    f.connector.push(s);
  }
  f.start();
  while (f.connections() < 8) {
    f.sched.runUntil(f.sched.nextDue());
    f.sched.runReady();
  }
  std::vector<std::string> expected;
  int64_t delays[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int i = 0; i < 7; ++i) {
    expected.push_back(fmt::format("room_audio.attach_retry reason=invalid attempt={} delay_ms={}", i + 1, delays[i]));
  }
  EXPECT_EQ(f.lines, expected);

  struct Case {
    int64_t held;
    const char* retry;
  };
  // The eighth connection attaches; how long it held decides the next retry's attempt.
  for (const Case c :
       {Case{10 * kNanosPerSecond, "room_audio.attach_retry reason=interrupted attempt=8 delay_ms=30000"},
        Case{31 * kNanosPerSecond, "room_audio.attach_retry reason=interrupted attempt=1 delay_ms=1000"}}) {
    SCOPED_TRACE(c.held);
    Memory memory(room_audio_shm_size());
    auto connection = f.connector.last();
    connection->reply(accepted(memory));
    f.sched.runReady();
    ASSERT_EQ(f.lines.back(), "room_audio.attached bytes=66240");
    f.sched.runFor(c.held);
    connection->fail(ServiceError::interrupted);
    f.sched.runReady();
    EXPECT_EQ(f.lines.back(), c.retry);
    f.sched.runUntil(f.sched.now() + 30 * kNanosPerSecond);
  }
}

TEST(RoomAudioClient, LateRepliesChangeNothing) {
  Fixture f;
  ScriptedConnection::Script late;
  late.deliversAfterCancel = true;
  f.connector.push(late);
  f.connector.push(late);
  f.start();
  auto first = f.connector.last();
  first->fail(ServiceError::interrupted);  // ends the first attempt
  f.sched.runFor(625 * kNanosPerMilli);
  ASSERT_EQ(f.connections(), 2u);
  auto second = f.connector.last();

  // The replaced connection answers after all.
  Memory memory(room_audio_shm_size());
  first->reply(accepted(memory));
  first->fail(ServiceError::invalid);
  f.sched.runReady();
  EXPECT_TRUE(f.attached.empty());
  EXPECT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(memory.memory->maps(), 0u);

  // So does the current one, once stopped.
  f.stop();
  second->reply(accepted(memory));
  second->fail(ServiceError::interrupted);
  f.sched.runUntilIdle();
  EXPECT_TRUE(f.attached.empty());
  EXPECT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.connections(), 2u);
}

TEST(RoomAudioClient, StopWhileAttachedIsQuiet) {
  Fixture f;
  Memory memory(room_audio_shm_size());
  f.connector.push(answering(accepted(memory)));
  f.start();
  ASSERT_EQ(f.attached.size(), 1u);
  f.start();  // ignored while running
  EXPECT_EQ(f.connections(), 1u);
  f.stop();
  f.stop();  // ignored once stopped
  EXPECT_TRUE(f.connector.last()->cancelled());
  f.sched.runUntilIdle();
  EXPECT_EQ(f.lines, std::vector<std::string>{"room_audio.attached bytes=66240"});
  EXPECT_EQ(f.detached, 0);
  EXPECT_TRUE(f.attached[0]->isMapped());  // the owner's to invalidate
  memory.shm()->heartbeat = 0;
  f.sched.runFor(kNanosPerSecond);
  EXPECT_EQ(memory.shm()->heartbeat, 0u);  // heartbeat stopped

  // A new start attempts at once, with the back-off from the beginning.
  f.connector.push(answering(ServiceReply{ServiceError::invalid}));
  f.start();
  EXPECT_EQ(f.connections(), 2u);
  EXPECT_EQ(f.lines.back(), "room_audio.attach_retry reason=invalid attempt=1 delay_ms=625");
}

TEST(RoomAudioClient, LiveRandomFirstRetryOfARefusedVersion) {
  const auto live = RoomAudioClient::Environment::live();
  for (int i = 0; i < 20; ++i) {
    Fixture f;
    f.random = live.random();
    f.connector.push(answering(reply({{"ok", false}, {"reason", "version"}})));
    f.start();
    ASSERT_EQ(f.lines.size(), 1u);
    const std::string prefix = "room_audio.attach_retry reason=refused-version attempt=1 delay_ms=";
    ASSERT_EQ(f.lines[0].substr(0, prefix.size()), prefix);
    const int ms = std::stoi(f.lines[0].substr(prefix.size()));
    EXPECT_GE(ms, 250);
    EXPECT_LE(ms, 999);
  }
}

TEST(RoomAudioClient, DaemonRequirementFollowsTheOwnTeam) {
  char team[11] = {};
  if (room_audio_team_of_self(team, sizeof team)) {
    EXPECT_EQ(RoomAudioClient::daemonRequirement(), "anchor apple generic and certificate leaf[subject.OU] = \"" +
                                                        std::string(team) +
                                                        "\" and identifier \"com.talvane.desktop.room-audio\"");
  } else {
    EXPECT_FALSE(RoomAudioClient::daemonRequirement());
  }
}

}  // namespace
}  // namespace pontiq::audio
