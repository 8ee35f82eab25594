#include "sidecar/app/command_line.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sidecar::app {

const std::string usageText =
    "usage: talvane-sidecar [--conformance [fixture] | --watch-display]\n"
    "\n"
    "Framed-stdio sidecar for Talvane Desktop (macOS). Protocol contract:\n"
    "  talvane-desktop src/main/sidecar/protocol.ts (parent side) and sidecar/app/README.md\n"
    "\n"
    "  --watch-display         display sleep/wake EVENT frames only; no audio capture\n"
    "  --conformance [fixture]  deterministic replay mode for the conformance\n"
    "                           harness: fixed clock (PCM timestamps start at 0 and\n"
    "                           advance by sample count), synthetic 440 Hz sine\n"
    "                           capture instead of the real process tap and\n"
    "                           mic-detection events injectable via\n"
    "                           {\"cmd\":\"_inject\",\"event\":{...}}. The optional\n"
    "                           fixture path is echoed in a LOG frame; stimulus is\n"
    "                           always driven over stdin.";

ArgumentsParse parseArguments(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--watch-display") return arguments::WatchDisplay{};
  arguments::Run run;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--conformance") {
      run.conformance = true;
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) run.fixturePath = args[++i];
    } else if (a == "--help" || a == "-h") {
      return arguments::Exit{0, usageText + "\n"};
    } else if (a == "--version") {
      return arguments::Exit{0, "talvane-sidecar " + std::string(sidecarVersion) + "\n"};
    } else {
      return arguments::Exit{64, "unknown argument: " + a + "\n" + usageText + "\n"};
    }
  }
  return run;
}

namespace {

// Bytes of the space separator or tab at the start of `s`; 0 when there is none.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == ' ' || b(0) == '\t') return 1;
  if (b(0) == 0xC2 && b(1) == 0xA0) return 2;                              // U+00A0
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;              // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) {   // U+2000-U+200A, U+202F
    return b(2) >= 0x80 ? 3 : 0;
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;              // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;              // U+3000
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (const size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= n && leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Bytes of the character at the start of `s`: a whole UTF-8 sequence, or one byte that is not part
// of a valid one.
size_t characterBytes(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool nestsTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The integral part of a JSON number when it lies within [lo, hi]; nothing otherwise (also for
// anything that is not a number, booleans included).
std::optional<int64_t> integralPart(const nlohmann::json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    const auto i = static_cast<int64_t>(u);
    return i >= lo ? std::optional(i) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    return i >= lo && i <= hi ? std::optional(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // 2^63 is the first double beyond int64_t; compare before converting.
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d >= 9223372036854775808.0) return std::nullopt;
    const auto i = static_cast<int64_t>(d);
    return i <= hi ? std::optional(i) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trimCommandLine(std::string_view line) {
  while (const size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (const size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line;
}

std::string quoteLine(std::string_view line) {
  size_t at = 0;
  size_t count = 0;
  while (at < line.size() && count < quotedLineCharacters) {
    at += characterBytes(line.substr(at));
    ++count;
  }
  if (at >= line.size()) return std::string(line);
  return std::string(line.substr(0, at)) + "\u2026";
}

std::optional<nlohmann::json> parseCommandObject(std::string_view line) {
  // The JSON reader takes a NUL byte for the end of its input and would read what stands before it as
  // the whole line; JSON text never holds one.
  if (line.find('\0') != std::string_view::npos || nestsTooDeep(line)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<uint64_t> parseTimestampNs(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::optional<int16_t> sampleValue(const nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto i = integralPart(value, -32768, 32767);
    return i ? std::optional(static_cast<int16_t>(*i)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d != std::trunc(d) || d < -32768.0 || d > 32767.0) return std::nullopt;
    return static_cast<int16_t>(d);
  }
  return std::nullopt;
}

std::optional<LocateRequest> decodeLocateRequest(const nlohmann::json& command) {
  const auto req = command.find("req_id");
  const auto pid = command.find("pid");
  if (req == command.end() || pid == command.end()) return std::nullopt;
  const auto reqID = integralPart(*req, 0, std::numeric_limits<int64_t>::max());
  const auto pidValue = integralPart(*pid, 1, std::numeric_limits<int32_t>::max());
  if (!reqID || !pidValue) return std::nullopt;
  LocateRequest out{static_cast<uint64_t>(*reqID), static_cast<int32_t>(*pidValue), std::nullopt};
  if (const auto b = command.find("bundle_id"); b != command.end() && b->is_string()) out.bundleID = b->get<std::string>();
  return out;
}

}  // namespace sidecar::app
