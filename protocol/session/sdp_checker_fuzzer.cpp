// Feeds arbitrary texts to the SDP checker; an accepted text must give a summary within the
// profile's bounds.
#include <cstdlib>

#include "protocol/session/sdp_checker.h"

using namespace talpontiq::session::sdp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto summary = summarize(std::span<const uint8_t>(data, size));
  if (!summary) return 0;
  if (size > kMaxSdpBytes || summary->fingerprints.empty() || summary->sections.size() > kMaxSections) {
    std::abort();
  }
  return 0;
}
