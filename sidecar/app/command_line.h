#pragma once
// The sidecar's command line and the texts of its standard-input commands that need more than a
// lookup: argument parsing, trimming an input line, cutting a quoted line for a log text, and the
// numbers a command carries.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sidecar::app {

inline constexpr std::string_view sidecarVersion = "0.1.0";
extern const std::string usageText;

// The longest line read from standard input; the largest valid injection is well below it.
inline constexpr size_t maxCommandLineBytes = 8u << 20;
// A quoted line longer than this many characters is cut.
inline constexpr size_t quotedLineCharacters = 200;
// JSON nested deeper than this is not read as a command (the depth the parent's JSON writer and
// the platform's reader allow).
inline constexpr size_t maxJsonDepth = 512;
// The most samples one injected PCM frame may carry: 8 bytes of time stamp and 2 per sample fill
// the frame payload limit.
inline constexpr size_t maxInjectedSamples = 524'284;

namespace arguments {
struct Run {
  bool conformance = false;
  std::optional<std::string> fixturePath;
  friend bool operator==(const Run&, const Run&) = default;
};
struct WatchDisplay {
  friend bool operator==(const WatchDisplay&, const WatchDisplay&) = default;
};
// Ends the program at once: the text goes to standard error.
struct Exit {
  int status = 0;
  std::string stderrText;
  friend bool operator==(const Exit&, const Exit&) = default;
};
}  // namespace arguments

using ArgumentsParse = std::variant<arguments::Run, arguments::WatchDisplay, arguments::Exit>;

// `args` without the program path. `--conformance` takes the next argument as its fixture when it
// exists and does not begin with "--".
ArgumentsParse parseArguments(const std::vector<std::string>& args);

// Removes tabs and the Unicode space separators from both ends; never line breaks.
std::string_view trimCommandLine(std::string_view line);

// The line as a log text quotes it: its first 200 characters and "…" when it is longer.
std::string quoteLine(std::string_view line);

// The line as a JSON object; nothing when it is not JSON (a NUL byte anywhere included), nests too
// deep, or is not an object.
std::optional<nlohmann::json> parseCommandObject(std::string_view line);

// `timestamp_ns` of an injected PCM block: decimal text of an unsigned 64-bit number, with an
// optional "+" (a "-" only before zeros). JSON numbers are refused.
std::optional<uint64_t> parseTimestampNs(const nlohmann::json& value);

// A sample of an injected PCM block: a JSON number that is exactly a 16-bit integer.
std::optional<int16_t> sampleValue(const nlohmann::json& value);

struct LocateRequest {
  uint64_t reqID = 0;
  int32_t pid = 0;
  std::optional<std::string> bundleID;
  friend bool operator==(const LocateRequest&, const LocateRequest&) = default;
};
// A non-negative 64-bit `req_id` and a positive 32-bit `pid` (fractions cut toward zero; numbers
// that do not fit are refused rather than wrapped); `bundle_id` when it is text.
std::optional<LocateRequest> decodeLocateRequest(const nlohmann::json& command);

}  // namespace sidecar::app
