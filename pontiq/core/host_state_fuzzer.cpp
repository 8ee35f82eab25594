// Every kept field respects its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pontiq/core/host_state.h"
#include "pontiq/core/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const auto f = hostStateFields(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  if (f->userCode && !isHostUserCode(*f->userCode)) std::abort();
  if (f->expiresInS && (*f->expiresInS < 0 || *f->expiresInS > 3600)) std::abort();
  if (f->teams && f->teams->size() > 100) std::abort();
  if (f->reason && utf16Length(*f->reason) > 64) std::abort();
  if (f->verificationURI && utf16Length(*f->verificationURI) > 512) std::abort();
  return 0;
}
