// Standard input in arbitrary chunks: the reader never holds more than one line's limit, and every
// command it gives can be written back as an event line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "screen/capture/screen_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t step = data[0] % 64 + 1;
  tal::screen::StdinCommandReader reader;
  for (size_t at = 0; at < input.size(); at += step) {
    for (const auto& command : reader.feed(input.substr(at, step))) {
      if (const auto* u = std::get_if<tal::screen::CaptureStdinCommand::Unknown>(&command.value)) {
        if (u->text.empty() || !tal::base::isValidUTF8(u->text)) std::abort();
        if (!tal::screen::ScreenEvents::line({{"event", "x"}, {"text", u->text}})) std::abort();
      }
    }
    if (reader.buffer().size() > tal::screen::StdinCommandReader::maxLineBytes) std::abort();
  }
  return 0;
}
