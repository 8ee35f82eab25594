#pragma once
// The record of one capture start: the ordered states it entered, each with its host time and an
// optional note, and at most one failure that freezes it. A pure value: every time is passed in.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tal::screen {

class StartStateMachine {
 public:
  // Each state is named after the milestone the start waits for while in it.
  enum class State { permission, shareableContent, streamConfigured, firstFrameArrived, capturing };
  static constexpr std::array<State, 5> allCases = {State::permission, State::shareableContent, State::streamConfigured,
                                                    State::firstFrameArrived, State::capturing};

  struct Transition {
    State state;
    uint64_t enteredAtNs;
    std::optional<std::string> note;
    bool operator==(const Transition&) const = default;
  };

  struct Failure {
    State state;
    double msInState;
    double msSinceBegin;
    std::string message;
    // "start FAILED in state `…` after … ms in state (… ms since start): waiting for … — <message>"
    std::string description() const;
    bool operator==(const Failure&) const = default;
  };

  struct TransitionError {
    struct Illegal {
      State from;
      State to;
      bool operator==(const Illegal&) const = default;
    };
    struct AlreadyFailed {
      Failure failure;
      bool operator==(const AlreadyFailed&) const = default;
    };
    struct NotBegun {
      bool operator==(const NotBegun&) const = default;
    };
    struct AlreadyBegun {
      bool operator==(const AlreadyBegun&) const = default;
    };
    std::variant<Illegal, AlreadyFailed, NotBegun, AlreadyBegun> value;
    std::string description() const;
    bool operator==(const TransitionError&) const = default;
  };

  static std::string_view rawValue(State s);
  static std::optional<State> state(std::string_view raw);
  static std::string_view waitingFor(State s);
  static std::optional<State> next(State s);
  // (later − earlier) as a wrapping subtraction read as signed, in milliseconds.
  static double msPublic(uint64_t later, uint64_t earlier);

  std::expected<void, TransitionError> begin(uint64_t atNs, std::optional<std::string> note = std::nullopt);
  std::expected<Transition, TransitionError> advance(State to, uint64_t atNs,
                                                     std::optional<std::string> note = std::nullopt);
  // Records the failure (the first one wins) and returns the failure in force.
  Failure fail(std::string message, uint64_t atNs);

  std::optional<State> current() const;
  bool isCapturing() const;
  std::optional<uint64_t> beganAtNs() const;
  const std::vector<Transition>& transitions() const { return transitions_; }
  const std::optional<Failure>& failure() const { return failure_; }

  std::string logLine(const Transition& t) const;
  // Time spent in each state but capturing; the last runs to `nowNs`.
  std::vector<std::pair<State, double>> durations(uint64_t nowNs) const;

  bool operator==(const StartStateMachine&) const = default;

 private:
  std::vector<Transition> transitions_;
  std::optional<Failure> failure_;
};

std::ostream& operator<<(std::ostream& os, const StartStateMachine::TransitionError& e);

}  // namespace tal::screen
