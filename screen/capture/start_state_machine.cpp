#include "screen/capture/start_state_machine.h"

#include <fmt/format.h>

namespace tal::screen {

using State = StartStateMachine::State;

std::string_view StartStateMachine::rawValue(State s) {
  switch (s) {
    case State::permission:
      return "permission";
    case State::shareableContent:
      return "shareableContent";
    case State::streamConfigured:
      return "streamConfigured";
    case State::firstFrameArrived:
      return "firstFrameArrived";
    case State::capturing:
      return "capturing";
  }
  return "permission";
}

std::optional<State> StartStateMachine::state(std::string_view raw) {
  for (const auto s : allCases) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

std::string_view StartStateMachine::waitingFor(State s) {
  switch (s) {
    case State::permission:
      return "the Screen Recording TCC preflight (CGPreflightScreenCaptureAccess) to report granted";
    case State::shareableContent:
      return "SCShareableContent to enumerate and resolve the target";
    case State::streamConfigured:
      return "the HEVC writer and SCStream to be configured and capture started (startCapture)";
    case State::firstFrameArrived:
      return "the first COMPLETE frame from ScreenCaptureKit";
    case State::capturing:
      return "nothing \u2014 capture is running";
  }
  return "";
}

std::optional<State> StartStateMachine::next(State s) {
  switch (s) {
    case State::permission:
      return State::shareableContent;
    case State::shareableContent:
      return State::streamConfigured;
    case State::streamConfigured:
      return State::firstFrameArrived;
    case State::firstFrameArrived:
      return State::capturing;
    case State::capturing:
      return std::nullopt;
  }
  return std::nullopt;
}

double StartStateMachine::msPublic(uint64_t later, uint64_t earlier) {
  return static_cast<double>(static_cast<int64_t>(later - earlier)) / 1'000'000.0;
}

std::string StartStateMachine::Failure::description() const {
  return fmt::format(
      "start FAILED in state `{}` after {:.1f} ms in state ({:.1f} ms since start): waiting for {} \u2014 {}",
      rawValue(state), msInState, msSinceBegin, waitingFor(state), message);
}

std::string StartStateMachine::TransitionError::description() const {
  struct Visitor {
    std::string operator()(const Illegal& i) const {
      return fmt::format("start state machine: illegal transition {} \u2192 {}", rawValue(i.from), rawValue(i.to));
    }
    std::string operator()(const AlreadyFailed& f) const {
      return fmt::format("start state machine: already failed ({})", rawValue(f.failure.state));
    }
    std::string operator()(const NotBegun&) const { return "start state machine: advance before begin"; }
    std::string operator()(const AlreadyBegun&) const { return "start state machine: begin called twice"; }
  };
  return std::visit(Visitor{}, value);
}

std::ostream& operator<<(std::ostream& os, const StartStateMachine::TransitionError& e) {
  return os << e.description();
}

std::expected<void, StartStateMachine::TransitionError> StartStateMachine::begin(uint64_t atNs,
                                                                                 std::optional<std::string> note) {
  if (!transitions_.empty()) return std::unexpected(TransitionError{TransitionError::AlreadyBegun{}});
  transitions_.push_back(Transition{State::permission, atNs, std::move(note)});
  return {};
}

std::expected<StartStateMachine::Transition, StartStateMachine::TransitionError> StartStateMachine::advance(
    State to, uint64_t atNs, std::optional<std::string> note) {
  if (failure_) return std::unexpected(TransitionError{TransitionError::AlreadyFailed{*failure_}});
  if (transitions_.empty()) return std::unexpected(TransitionError{TransitionError::NotBegun{}});
  const State from = transitions_.back().state;
  if (next(from) != to) return std::unexpected(TransitionError{TransitionError::Illegal{from, to}});
  transitions_.push_back(Transition{to, atNs, std::move(note)});
  return transitions_.back();
}

StartStateMachine::Failure StartStateMachine::fail(std::string message, uint64_t atNs) {
  if (failure_) return *failure_;
  Failure f{State::permission, 0.0, 0.0, std::move(message)};
  if (!transitions_.empty()) {
    f.state = transitions_.back().state;
    f.msInState = msPublic(atNs, transitions_.back().enteredAtNs);
    f.msSinceBegin = msPublic(atNs, transitions_.front().enteredAtNs);
  }
  failure_ = f;
  return f;
}

std::optional<State> StartStateMachine::current() const {
  if (transitions_.empty()) return std::nullopt;
  return transitions_.back().state;
}

bool StartStateMachine::isCapturing() const {
  return current() == State::capturing && !failure_;
}

std::optional<uint64_t> StartStateMachine::beganAtNs() const {
  if (transitions_.empty()) return std::nullopt;
  return transitions_.front().enteredAtNs;
}

std::string StartStateMachine::logLine(const Transition& t) const {
  const std::string suffix = t.note ? " \u2014 " + *t.note : std::string();
  size_t index = transitions_.size();
  for (size_t i = 0; i < transitions_.size(); ++i) {
    if (transitions_[i] == t) {
      index = i;
      break;
    }
  }
  if (index > 0 && index < transitions_.size()) {
    const auto& prev = transitions_[index - 1];
    return fmt::format("start: \u2192 {} ({} took {:.1f} ms, +{:.1f} ms total){}", rawValue(t.state),
                       rawValue(prev.state), msPublic(t.enteredAtNs, prev.enteredAtNs),
                       msPublic(t.enteredAtNs, transitions_.front().enteredAtNs), suffix);
  }
  return fmt::format("start: \u2192 {} (+0.0 ms){}", rawValue(t.state), suffix);
}

std::vector<std::pair<State, double>> StartStateMachine::durations(uint64_t nowNs) const {
  std::vector<std::pair<State, double>> out;
  for (size_t i = 0; i < transitions_.size(); ++i) {
    const auto& t = transitions_[i];
    if (t.state == State::capturing) continue;
    const uint64_t end = i + 1 < transitions_.size() ? transitions_[i + 1].enteredAtNs : nowNs;
    out.emplace_back(t.state, msPublic(end, t.enteredAtNs));
  }
  return out;
}

}  // namespace tal::screen
