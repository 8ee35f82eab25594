#pragma once
// A scripted microphone for tests: devices, a permission state with an answer that may come late,
// refusals of the input, the output or the start, and buffers with chosen samples and host times
// delivered through the running session.

#include <mutex>

#include "platform/audio/microphone.h"

namespace platform::audio {

struct ScriptedMicrophoneScript {
  MicrophoneAuthorization status = MicrophoneAuthorization::kAuthorized;
  bool grantOnRequest = false;     // what a request answers when the state is not authorized
  bool answerLater = false;        // hold the answer until answerRequests()
  std::vector<MicrophoneDevice> devices;
  std::optional<std::string> defaultUID;
  std::optional<std::string> sessionError;  // makeSession fails with this text
  bool refuseInput = false;
  bool refuseOutput = false;
  bool failToRun = false;          // startRunning leaves the session stopped
};

class ScriptedMicrophone final : public Microphone {
 public:
  explicit ScriptedMicrophone(ScriptedMicrophoneScript script = {});

  MicrophoneAuthorization authorizationStatus() const override;
  void requestAccess(std::function<void(bool)> done) override;
  std::vector<MicrophoneDevice> devices() override;
  std::optional<MicrophoneDevice> deviceWithUniqueID(const std::string& uid) override;
  std::optional<MicrophoneDevice> defaultDevice() override;
  std::expected<std::unique_ptr<MicrophoneSession>, std::string> makeSession(const MicrophoneDevice& device) override;

  // Answers held requests (granting per the script) on the calling thread; returns how many.
  int answerRequests();
  void setStatus(MicrophoneAuthorization s);
  // Submits a buffer through the last session made, whether or not it runs (as a buffer already in
  // flight would); false when there is no session or no delegate.
  bool deliver(MicrophoneBuffer buffer);
  int devicesListed() const;
  std::optional<MicrophoneDevice> openedDevice() const;
  bool sessionRunning() const;

 private:
  class Session;
  mutable std::mutex mu_;
  ScriptedMicrophoneScript script_;
  std::vector<std::function<void(bool)>> held_;
  int listed_ = 0;
  std::optional<MicrophoneDevice> opened_;
  std::shared_ptr<struct ScriptedSessionState> session_;
};

}  // namespace platform::audio
