// Any standard-input line yields exactly one parse result; an accepted `_inject` re-reads as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pontiq/core/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::core;
  const CommandParse r = parseCommand(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* c = std::get_if<parse::Command>(&r)) {
    if (const auto* inject = std::get_if<commands::Inject>(&c->command)) {
      if (!parseJson(inject->json)) std::abort();
    }
    if (const auto* link = std::get_if<commands::Link>(&c->command)) {
      if (link->request.description().find("code=") != std::string::npos && link->request.code() &&
          link->request.description().find(*link->request.code()) != std::string::npos) {
        std::abort();  // the code never shows in the description
      }
    }
  }
  return 0;
}
