#include "platform/audio/scripted_microphone.h"

#include <algorithm>

#include "base/executor.h"

namespace platform::audio {

struct ScriptedSessionState {
  std::mutex mu;
  bool running = false;
  std::function<void(const MicrophoneBuffer&)> onBuffer;
  tal::base::SerialQueue* queue = nullptr;
};

class ScriptedMicrophone::Session final : public MicrophoneSession {
 public:
  Session(std::shared_ptr<ScriptedSessionState> st, const ScriptedMicrophoneScript& s)
      : st_(std::move(st)), refuseInput_(s.refuseInput), refuseOutput_(s.refuseOutput), failToRun_(s.failToRun) {}
  bool canAddInput() const override { return !refuseInput_; }
  void addInput() override {}
  bool canAddOutput() const override { return !refuseOutput_; }
  void addOutput() override {}
  void setSampleBufferDelegate(std::function<void(const MicrophoneBuffer&)> onBuffer,
                               tal::base::SerialQueue& queue) override {
    std::lock_guard lock(st_->mu);
    st_->onBuffer = std::move(onBuffer);
    st_->queue = &queue;
  }
  void startRunning() override {
    std::lock_guard lock(st_->mu);
    st_->running = !failToRun_;
  }
  bool isRunning() const override {
    std::lock_guard lock(st_->mu);
    return st_->running;
  }
  void stopRunning() override {
    std::lock_guard lock(st_->mu);
    st_->running = false;
  }

 private:
  std::shared_ptr<ScriptedSessionState> st_;
  bool refuseInput_, refuseOutput_, failToRun_;
};

ScriptedMicrophone::ScriptedMicrophone(ScriptedMicrophoneScript script) : script_(std::move(script)) {}

MicrophoneAuthorization ScriptedMicrophone::authorizationStatus() const {
  std::lock_guard lock(mu_);
  return script_.status;
}

void ScriptedMicrophone::requestAccess(std::function<void(bool)> done) {
  std::unique_lock lock(mu_);
  if (script_.answerLater) {
    held_.push_back(std::move(done));
    return;
  }
  const bool granted = script_.status == MicrophoneAuthorization::kAuthorized || script_.grantOnRequest;
  lock.unlock();
  done(granted);
}

int ScriptedMicrophone::answerRequests() {
  std::vector<std::function<void(bool)>> held;
  bool granted;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
    granted = script_.status == MicrophoneAuthorization::kAuthorized || script_.grantOnRequest;
  }
  for (auto& f : held) f(granted);
  return static_cast<int>(held.size());
}

void ScriptedMicrophone::setStatus(MicrophoneAuthorization s) {
  std::lock_guard lock(mu_);
  script_.status = s;
}

std::vector<MicrophoneDevice> ScriptedMicrophone::devices() {
  std::lock_guard lock(mu_);
  ++listed_;
  return script_.devices;
}

std::optional<MicrophoneDevice> ScriptedMicrophone::deviceWithUniqueID(const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(script_.devices.begin(), script_.devices.end(), [&](auto& d) { return d.uniqueID == uid; });
  if (it == script_.devices.end()) return std::nullopt;
  return *it;
}

std::optional<MicrophoneDevice> ScriptedMicrophone::defaultDevice() {
  std::lock_guard lock(mu_);
  if (!script_.defaultUID) return std::nullopt;
  for (const auto& d : script_.devices)
    if (d.uniqueID == *script_.defaultUID) return d;
  return std::nullopt;
}

std::expected<std::unique_ptr<MicrophoneSession>, std::string> ScriptedMicrophone::makeSession(
    const MicrophoneDevice& device) {
  std::lock_guard lock(mu_);
  if (script_.sessionError) return std::unexpected(*script_.sessionError);
  opened_ = device;
  session_ = std::make_shared<ScriptedSessionState>();
  return std::make_unique<Session>(session_, script_);
}

bool ScriptedMicrophone::deliver(MicrophoneBuffer buffer) {
  std::shared_ptr<ScriptedSessionState> st;
  {
    std::lock_guard lock(mu_);
    st = session_;
  }
  if (!st) return false;
  std::function<void(const MicrophoneBuffer&)> cb;
  tal::base::SerialQueue* q;
  {
    std::lock_guard lock(st->mu);
    cb = st->onBuffer;
    q = st->queue;
  }
  if (!cb || !q) return false;
  q->async([cb = std::move(cb), b = std::move(buffer)] { cb(b); });
  return true;
}

int ScriptedMicrophone::devicesListed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

std::optional<MicrophoneDevice> ScriptedMicrophone::openedDevice() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool ScriptedMicrophone::sessionRunning() const {
  std::shared_ptr<ScriptedSessionState> st;
  {
    std::lock_guard lock(mu_);
    st = session_;
  }
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->running;
}

}  // namespace platform::audio
