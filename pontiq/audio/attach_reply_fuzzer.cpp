#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pontiq/audio/room_audio_client.h"

// The helper's reply body, as the socket delivers it: any bytes, read as JSON where they are.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = nlohmann::json::parse(data, data + size, nullptr, false);
  const auto refusal = pontiq::audio::attachReplyRefusal(body);
  static constexpr std::string_view kReasons[] = {"reply-type", "refused-version", "refused-other", "reply-version"};
  if (refusal && std::find(std::begin(kReasons), std::end(kReasons), *refusal) == std::end(kReasons)) std::abort();
  if (!refusal && !body.is_object()) std::abort();
  return 0;
}
