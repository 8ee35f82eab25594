// Feeds arbitrary texts to the session-description parser. What it accepts must write out as a
// text that parses again to the same description (writing is then stable).
#include <cstdlib>
#include <string_view>

#include "protocol/rtc/sdp/sdp.h"

using namespace talpontiq::rtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parse(text);
  if (!first) return 0;
  if (first->media.size() > kMaxMediaSections) std::abort();
  const std::string written = write(*first);
  // Session-level attributes are repeated in every section, so a text may grow past the limit.
  if (written.size() > kMaxTextBytes) return 0;
  const auto second = parse(written);
  if (!second) std::abort();
  if (write(*second) != written) std::abort();
  return 0;
}
