#pragma once
// What every subcommand entry gets and gives back: the services it may use, and its outcome.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::workspace {
class Workspace;
}
namespace platform::text {
class TextRecognizer;
}

namespace tal::lumetra {

// Standard output and standard error; each call is one write, and a failed write is ignored.
class Io {
 public:
  virtual ~Io() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // The process is ending (a signal, the end of input): a reader that stopped reading must not keep
  // it alive, so writes stop waiting for one. Any thread.
  virtual void stopWaitingForReaders() {}
  // The same as soon as `input` hangs up (its writer closed it) while a write waits: the end of that
  // input ends the process, even when the thread that reads it is the one waiting to write.
  virtual void stopWaitingAtHangUp(int input) { (void)input; }
};

class Desktop;

struct Services {
  platform::workspace::Workspace& workspace;
  platform::text::TextRecognizer& recognizer;
  Io& io;
  Desktop* desktop = nullptr;  // what the recording subcommands read; always set by the program
};

// A usage error: the message goes to standard error and the process exits 64.
struct UsageError {
  std::string message;
};
// An error out of a subcommand: "lumetra: " and its description on standard error, exit 1.
struct CommandError {
  std::string description;
};
using Outcome = std::expected<void, std::variant<UsageError, CommandError>>;

inline std::unexpected<std::variant<UsageError, CommandError>> usageError(std::string message) {
  return std::unexpected(std::variant<UsageError, CommandError>(UsageError{std::move(message)}));
}
inline std::unexpected<std::variant<UsageError, CommandError>> commandError(std::string description) {
  return std::unexpected(std::variant<UsageError, CommandError>(CommandError{std::move(description)}));
}

using Arguments = std::span<const std::string>;

// How long a recording stopped by a signal waits for its window server to answer before it gives
// the server up: a busy one answers within milliseconds, a stopped one never.
inline constexpr int kServerAnswerMillis = 2000;

}  // namespace tal::lumetra
