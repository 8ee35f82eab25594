// One standard-input line as the command loop reads it: trimmed, read as a command object, and each
// command's keys read as its handler reads them.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "sidecar/app/command_line.h"
#include "sidecar/core/capture_engine.h"
#include "sidecar/core/sidecar_event.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// JSON text holds no control character but its white space: every other one is escaped in strings.
bool onlyJsonControls(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sidecar::app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::string_view line = trimCommandLine(text);
  // A log text quotes the line whole, or a shorter start of it and "…".
  const std::string quoted = quoteLine(line);
  check(quoted == line || (quoted.ends_with("\u2026") && line.starts_with(quoted.substr(0, quoted.size() - 3))));

  const auto command = parseCommandObject(line);
  if (!command) return 0;
  // Nothing but a whole JSON object is a command: no bytes after it, none the reader stops at.
  check(command->is_object() && onlyJsonControls(line));

  const auto cmd = command->find("cmd");
  if (cmd == command->end() || !cmd->is_string()) return 0;
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "start_tap") {
    for (const int32_t pid : sidecar::core::CaptureEngine::decodeExcludePids(*command)) check(pid > 0);
  } else if (name == "locate_window") {
    if (const auto request = decodeLocateRequest(*command)) {
      check(request->pid > 0 && request->reqID <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    }
  } else if (name == "_inject") {
    const auto event = command->find("event");
    if (event != command->end() && event->is_object()) {
      // What is written as an event frame is itself JSON.
      const std::string json = sidecar::core::encodeDeterministicJSON(*event);
      check(nlohmann::json::accept(json));
    }
  } else if (name == "_inject_pcm") {
    if (const auto ts = command->find("timestamp_ns"); ts != command->end()) (void)parseTimestampNs(*ts);
    if (const auto samples = command->find("samples"); samples != command->end() && samples->is_array()) {
      for (const auto& s : *samples) {
        if (const auto v = sampleValue(s)) check(s.get<double>() == static_cast<double>(*v));
      }
    }
  }
  return 0;
}
