// Box-info bodies: whatever a box sends, the reader answers with limits kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pontiq/core/box_info.h"
#include "pontiq/core/chirp.h"
#include "pontiq/core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const ByteView body(data, size);
  const auto r = parseBoxInfoResponse(200, body, std::nullopt);
  if (r.info) {
    if (r.info->boxID.empty() || utf16Length(r.info->boxID) > 200) std::abort();
    if (r.info->roomName.empty() || utf16Length(r.info->roomName) > 200) std::abort();
  }
  if (const auto fp = authorityFingerprint(body); fp && fp->size() != 32) std::abort();
  (void)parseBoxInfoResponse(403, body, std::nullopt);
  (void)parseBoxInfoResponse(429, body, std::string(textOf(body)));
  (void)chirpOutcome(409, body);
  const std::string scrubbed = scrubDetail(textOf(body));
  if (utf16Length(scrubbed) > 200 || !isValidUTF8(scrubbed)) std::abort();
  return 0;
}
