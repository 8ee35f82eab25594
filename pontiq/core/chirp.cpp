#include "pontiq/core/chirp.h"

#include <fmt/format.h>

#include "pontiq/core/json.h"

namespace pontiq::core {

namespace {
bool saysAutoLinkOff(ByteView body) {
  if (body.empty() || body.size() > chirpBodyLimit) return false;
  const auto json = parseJson(textOf(body));
  if (!json || !json->isObject()) return false;
  const auto* error = json->find("error");
  return error && error->isString() && *error->asString() == "auto-link-off";
}
}  // namespace

ChirpOutcome chirpOutcome(int64_t status, ByteView body) {
  if (status == 200) return ChirpOutcome::played;
  if (status == 404 || status == 405 || status == 501) return ChirpOutcome::unsupported;
  if (status == 409) return saysAutoLinkOff(body) ? ChirpOutcome::autoLinkOff : ChirpOutcome::refused;
  if (status == 429) return ChirpOutcome::rateLimited;
  if (status >= 400 && status <= 599) return ChirpOutcome::refused;
  if (status < 100) return ChirpOutcome::unreachable;
  return ChirpOutcome::unsupported;
}

std::string chirpLogLine(int64_t status, ByteView body) {
  return fmt::format("room_link.chirp outcome={} status={}", wordOf(chirpOutcome(status, body)),
                     status >= 1 ? status : 0);
}

}  // namespace pontiq::core
