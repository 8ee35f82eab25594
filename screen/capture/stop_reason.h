#pragma once
// Why a capture stops, the errors a screen source reports, the frame counters of a take, and the
// one-line texts of a target and an error used in the source's log lines.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "screen/capture/start_state_machine.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct StopReason {
  struct Duration {
    double seconds;
    bool operator==(const Duration&) const = default;
  };
  struct StreamStopped {
    std::string text;
    bool operator==(const StreamStopped&) const = default;
  };
  struct WriterFailed {
    std::string text;
    bool operator==(const WriterFailed&) const = default;
  };
  struct TargetLost {
    std::string reason;
    bool operator==(const TargetLost&) const = default;
  };
  // Loss reasons of the whole window server, whatever the target: its connection broke, or it
  // stopped answering and was given up.
  static constexpr std::string_view kDisplayDisconnected = "display-disconnected";
  static constexpr std::string_view kDisplayNotResponding = "display-not-responding";
  // SIGINT, SIGTERM and, when asked for, the end of standard input.
  struct Interrupt {
    bool operator==(const Interrupt&) const = default;
  };
  std::variant<Duration, StreamStopped, WriterFailed, TargetLost, Interrupt> value;

  std::string description() const;
  bool operator==(const StopReason&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StopReason& r);

struct ScreenSourceError {
  struct StartFailed {
    StartStateMachine::Failure failure;
    bool operator==(const StartFailed&) const = default;
  };
  struct NotStarted {
    bool operator==(const NotStarted&) const = default;
  };
  std::variant<StartFailed, NotStarted> value;

  std::string description() const;
  bool operator==(const ScreenSourceError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ScreenSourceError& e);

struct FrameCounters {
  int64_t written = 0;
  int64_t idle = 0;
  int64_t blank = 0;
  int64_t suspended = 0;
  int64_t started = 0;
  int64_t stopped = 0;
  int64_t unknownStatus = 0;
  int64_t completeWithoutImage = 0;
  int64_t droppedEncoderBusy = 0;
  int64_t droppedWriterFailed = 0;
  int64_t droppedNonMonotonic = 0;
  int64_t droppedAfterStop = 0;
  int64_t scaledFrames = 0;
  // Intervals whose new picture the stream could not take in time, or could not read.
  int64_t droppedNotCaptured = 0;

  // Frames that carried no new picture.
  int64_t incomplete() const {
    return idle + blank + suspended + started + stopped + unknownStatus + completeWithoutImage;
  }
  // New pictures that were not written.
  int64_t dropped() const {
    return droppedEncoderBusy + droppedWriterFailed + droppedNonMonotonic + droppedAfterStop + droppedNotCaptured;
  }
  bool operator==(const FrameCounters&) const = default;
};

// An error as the platform reports it: its description, domain and code.
struct ErrorInfo {
  std::string description;
  std::string domain;
  int64_t code = 0;
};

// `window 4711 Safari "Title" 1280x800 pt @100,50 on disp_1 ×2.0`; names and titles show their controls
// escaped, so they stay on one line.
std::string describe(const CaptureTarget& target);
// `<description> [<domain> <code>]`, on one line.
std::string describe(const ErrorInfo& error);

}  // namespace tal::screen
