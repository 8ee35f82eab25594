#pragma once
// Scripted keyboard for tests: key presses injected into the live taps (each handled on its tap's
// own thread before press() returns), the US and French AZERTY layouts or none, taps that cannot
// be made or that come up late; scripted secure input and Input Monitoring.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keyboard/keyboard.h"

namespace platform::keyboard {

// A layout as a table from key code to the text the key types alone.
class TableLayout final : public KeyLayout {
 public:
  explicit TableLayout(std::map<uint16_t, std::string> characters) : characters_(std::move(characters)) {}
  std::optional<std::string> character(uint16_t keyCode) const override;

  // US ANSI, and French AZERTY (its dead circumflex gives nothing).
  static std::shared_ptr<const TableLayout> us();
  static std::shared_ptr<const TableLayout> azerty();

 private:
  std::map<uint16_t, std::string> characters_;
};

class SimKeyboard final : public Keyboard {
 public:
  // A press as a test makes it: the key, its modifiers, whether it repeats and what it types.
  struct Press {
    uint16_t keyCode = 0;
    bool command = false;
    bool control = false;
    bool option = false;
    bool shift = false;
    bool isRepeat = false;
    std::string text;
  };

  SimKeyboard() = default;
  ~SimKeyboard() override;

  // Hands the press to every tap alive now and waits until each has handled it (or stopped).
  void press(const Press& p);
  // The layout in use; observers are told.
  void setLayout(std::shared_ptr<const KeyLayout> layout);
  // Taps cannot be made.
  void setTapsAvailable(bool available);
  // Creating a tap takes this long first (a tap that comes up late).
  void setTapDelayNs(int64_t ns);
  int liveTaps() const;
  int observerCount() const;
  // How many times a handler asked a press for its text.
  int textReads() const;

  std::unique_ptr<KeyTap> createTap(KeyHandler handler) override;
  std::shared_ptr<const KeyLayout> currentLayout() override;
  ObserverToken addLayoutObserver(std::function<void()> changed) override;
  void removeLayoutObserver(ObserverToken token) override;

 private:
  class Tap;
  friend class Tap;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Tap*> taps_;
  std::shared_ptr<const KeyLayout> layout_;
  bool available_ = true;
  int64_t tapDelayNs_ = 0;
  int textReads_ = 0;

  mutable std::mutex observerMu_;  // held while observers run, so removal waits for a running one
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken nextToken_ = 1;
};

class SimSecureInput final : public SecureInput {
 public:
  void set(bool on);
  int reads() const;
  bool enabled() override;

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  int reads_ = 0;
};

class SimInputMonitoringAccess final : public InputMonitoringAccess {
 public:
  explicit SimInputMonitoringAccess(InputMonitoring::Status s = InputMonitoring::Status::granted) : status_(s) {}
  void set(InputMonitoring::Status s) { status_ = s; }
  // What a prompt changes the status to; without one a prompt changes nothing.
  void setPromptAnswer(std::optional<InputMonitoring::Status> s) { answer_ = s; }
  int requests() const { return requests_; }
  int reads() const { return reads_; }
  // The calls in order: "status" and "request".
  const std::vector<std::string>& calls() const { return calls_; }

  InputMonitoring::Status status() override;
  void request() override;

 private:
  InputMonitoring::Status status_;
  std::optional<InputMonitoring::Status> answer_;
  int requests_ = 0;
  int reads_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace platform::keyboard
