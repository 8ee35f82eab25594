// Typed addresses and TXT records: whatever is accepted yields a URL whose authority is the host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "pontiq/core/advert.h"
#include "pontiq/core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto a = parseTypedAddress(text)) {
    const std::string url = a->url();
    if (url.empty() || url.find_first_of("@/?#", 7) != std::string::npos) std::abort();
  }
  // Split the input into key=value lines for a TXT record.
  std::map<std::string, std::string> txt;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    const size_t eq = line.find('=');
    txt[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    start = nl + 1;
  }
  if (const auto ad = parseRoomAdvert(txt)) {
    if (ad->room.empty() || ad->room.size() > 63 || ad->boxID.empty()) std::abort();
    if (!isValidUTF8(ad->room) || !isValidUTF8(ad->boxID)) std::abort();
  }
  (void)serviceURL(text, 8443, true);
  return 0;
}
