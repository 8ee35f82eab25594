#include "pontiq/audio/room_audio_client.h"

#include <sys/mman.h>

#include <cassert>
#include <random>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "platform/service/unix_service.h"
#include "room-audio/shared/room_audio_shared.h"

#ifndef TAL_ROOM_AUDIO_HELPER_PATH
#define TAL_ROOM_AUDIO_HELPER_PATH "/usr/libexec/talvane/room-audio-helper"
#endif

namespace pontiq::audio {

using platform::service::ServiceConnection;
using platform::service::ServiceError;
using platform::service::ServiceMessage;
using platform::service::ServiceReply;

std::optional<std::string_view> attachReplyRefusal(const nlohmann::json& body) {
  if (!body.is_object()) return "reply-type";
  const auto ok = body.find("ok");
  if (ok == body.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto reason = body.find("reason");
    const bool version =
        reason != body.end() && reason->is_string() && reason->get_ref<const std::string&>() == "version";
    return version ? "refused-version" : "refused-other";
  }
  const auto version = body.find("version");
  const bool one = version != body.end() && ((version->is_number_unsigned() && version->get<uint64_t>() == 1) ||
                                             (version->is_number_integer() && version->get<int64_t>() == 1));
  if (!one) return "reply-version";
  return std::nullopt;
}

// Everything lives on the owner's queue; timers and the connection hold it weakly.
struct RoomAudioClient::State : std::enable_shared_from_this<State> {
  State(Environment env, std::function<void(const std::string&)> sink)
      : environment(std::move(env)),
        log(std::move(sink)),
        heartbeatQueue(std::make_unique<tal::base::ThreadQueue>(std::string(kHeartbeatQueue))) {}

  void attempt();
  void replied(uint64_t token, ServiceReply reply);
  void attach(ServiceMessage& message, uint64_t token);
  void ended(uint64_t token, std::string_view reason);
  void scheduleRetry(std::string_view reason);
  void cancelAll();

  Environment environment;
  std::function<void(const std::string&)> log;
  std::unique_ptr<tal::base::ThreadQueue> heartbeatQueue;
  tal::base::SerialQueue* queue = nullptr;
  Attached onAttached;
  Detached onDetached;
  bool running = false;
  std::shared_ptr<ServiceConnection> connection;
  // Tells the current connection's and retry's deliveries from stale ones.
  uint64_t connectionToken = 0;
  uint64_t retryToken = 0;
  std::shared_ptr<MappedRegion> attachedRegion;
  uint64_t attachedAtNs = 0;
  std::shared_ptr<ScheduledWork> retry;
  std::shared_ptr<ScheduledWork> heartbeat;
  RetryBackoff backoff;
};

void RoomAudioClient::State::attempt() {
  if (!running || connection || queue == nullptr) return;
  const std::optional<std::string> requirement = environment.requirement();
  if (!requirement) {
    log("room_audio.attach_unavailable reason=no-team");
    return;
  }
  std::shared_ptr<ServiceConnection> candidate = environment.connect(*queue);
  if (!candidate) {
    scheduleRetry("error");
    return;
  }
  if (!candidate->setPeerRequirement(*requirement)) {
    candidate->cancel();
    log("room_audio.attach_unavailable reason=requirement-invalid");
    return;
  }
  connection = candidate;
  const uint64_t token = ++connectionToken;
  std::weak_ptr<State> weak = weak_from_this();
  candidate->setErrorHandler([weak, token](ServiceError error) {
    if (auto self = weak.lock()) self->ended(token, platform::service::describe(error));
  });
  candidate->activate();
  candidate->send({{"op", "attach"}, {"version", 1}}, [weak, token](ServiceReply reply) {
    if (auto self = weak.lock()) self->replied(token, std::move(reply));
  });
}

void RoomAudioClient::State::replied(uint64_t token, ServiceReply reply) {
  if (token != connectionToken || !connection) return;
  if (const auto* error = std::get_if<ServiceError>(&reply)) {
    ended(token, platform::service::describe(*error));
    return;
  }
  attach(std::get<ServiceMessage>(reply), token);
}

void RoomAudioClient::State::attach(ServiceMessage& message, uint64_t token) {
  if (const auto refusal = attachReplyRefusal(message.body)) {
    ended(token, *refusal);
    return;
  }
  if (!message.memory) {
    ended(token, "no-region");
    return;
  }
  const auto mapping = message.memory->map();
  if (!mapping || mapping->address == nullptr || mapping->size == 0) {
    ended(token, "map");
    return;
  }
  std::shared_ptr<MappedRegion> region = MappedRegion::make(mapping->address, mapping->size, true);
  if (!region) {
    munmap(mapping->address, mapping->size);
    ended(token, "layout");
    return;
  }
  attachedRegion = region;
  attachedAtNs = environment.now();
  region->beat(room_audio_now_ns());
  heartbeat = environment.scheduler->repeating(kHeartbeatNanos, *heartbeatQueue,
                                               [region] { region->beat(room_audio_now_ns()); });
  log(fmt::format("room_audio.attached bytes={}", mapping->size));
  if (Attached attached = onAttached) attached(region);
}

void RoomAudioClient::State::ended(uint64_t token, std::string_view reason) {
  if (token != connectionToken || !connection) return;
  std::shared_ptr<ServiceConnection> gone = std::move(connection);
  connection.reset();
  gone->cancel();
  if (heartbeat) {
    heartbeat->cancel();
    heartbeat.reset();
  }
  if (attachedRegion) {
    attachedRegion.reset();
    const uint64_t now = environment.now();
    // An attachment that held for 30 s or more was a success: the count starts over.
    if (now >= attachedAtNs && now - attachedAtNs > 29'999'999'999ULL) backoff.reset();
    log(fmt::format("room_audio.detached reason={}", reason));
    if (Detached detached = onDetached) detached();
  }
  scheduleRetry(reason);
}

void RoomAudioClient::State::scheduleRetry(std::string_view reason) {
  if (!running || queue == nullptr) return;
  const double delay = backoff.next(environment.random());
  log(fmt::format("room_audio.attach_retry reason={} attempt={} delay_ms={}", reason, backoff.attempt,
                  static_cast<int64_t>(delay * 1000)));
  if (retry) retry->cancel();
  const uint64_t token = ++retryToken;
  std::weak_ptr<State> weak = weak_from_this();
  retry = environment.scheduler->once(delay, *queue, [weak, token] {
    auto self = weak.lock();
    if (!self || token != self->retryToken) return;
    self->retry.reset();
    self->attempt();
  });
}

void RoomAudioClient::State::cancelAll() {
  running = false;
  ++retryToken;
  ++connectionToken;
  if (retry) retry->cancel();
  retry.reset();
  if (heartbeat) heartbeat->cancel();
  heartbeat.reset();
  attachedRegion.reset();
  if (connection) connection->cancel();
  connection.reset();
  onAttached = nullptr;
  onDetached = nullptr;
}

RoomAudioClient::RoomAudioClient(Environment environment, std::function<void(const std::string&)> log)
    : state_(std::make_shared<State>(std::move(environment), std::move(log))) {}

RoomAudioClient::~RoomAudioClient() {
  state_->cancelAll();
}

void RoomAudioClient::start(tal::base::SerialQueue& queue, Attached attached, Detached detached) {
  assert(queue.isCurrent() && "RoomAudioClient::start off its queue");
  if (state_->running) return;
  state_->queue = &queue;
  state_->onAttached = std::move(attached);
  state_->onDetached = std::move(detached);
  state_->running = true;
  state_->backoff.reset();
  state_->attempt();
}

void RoomAudioClient::stop() {
  if (!state_->running || state_->queue == nullptr) return;
  assert(state_->queue->isCurrent() && "RoomAudioClient::stop off its queue");
  state_->cancelAll();
}

std::optional<std::string> RoomAudioClient::daemonRequirement() {
  char team[11] = {};
  if (!room_audio_team_of_self(team, sizeof team)) return std::nullopt;
  char requirement[256] = {};
  const std::string identifier(kHelperIdentifier);
  if (!room_audio_requirement_for(identifier.c_str(), team, requirement, sizeof requirement)) return std::nullopt;
  return std::string(requirement);
}

RoomAudioClient::Environment RoomAudioClient::Environment::live() {
  Environment env;
  env.requirement = &RoomAudioClient::daemonRequirement;
  auto connector =
      std::make_shared<platform::service::UnixServiceConnector>(platform::service::UnixServiceConnector::Options{
          platform::service::systemRuntimeDirectory(),
          // A privileged service: run by root from a file only root can write.
          platform::service::PeerPolicy{0, TAL_ROOM_AUDIO_HELPER_PATH, 0}});
  env.connect = [connector](tal::base::SerialQueue& queue) { return connector->connect(kServiceName, queue); };
  env.scheduler = std::make_shared<DispatchScheduler>();
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  env.random = [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
  env.now = [] { return room_audio_now_ns(); };
  return env;
}

}  // namespace pontiq::audio
