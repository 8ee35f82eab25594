// Feeds arbitrary texts to a box engine as the remote offer, as an untrusted client could send
// them. Whatever the engine accepts must give an answer that reads back with one section per
// offered section, in order.
#include <cstdlib>
#include <random>
#include <string_view>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"

using namespace talpontiq::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = SdpOffer::fromSdpString(text);
  if (!offer) return 0;
  auto config = testing::boxConfig();
  auto rng = std::make_shared<std::mt19937_64>(size);
  config.random = [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
  auto rtc = Rtc::create(0, config);
  if (!rtc) std::abort();
  (void)(*rtc)->addLocalCandidate(*SocketAddress::parse("192.0.2.1:5000"));
  auto answer = (*rtc)->acceptOffer(*offer);
  if (!answer) return 0;
  const auto back = SdpAnswer::fromSdpString(answer->toSdpString());
  if (!back || back->description.media.size() != offer->description.media.size()) std::abort();
  for (size_t i = 0; i < back->description.media.size(); ++i)
    if (back->description.media[i].mid != offer->description.media[i].mid) std::abort();
  // The engine keeps running on what it accepted.
  for (int i = 0; i < 4; ++i) {
    auto out = (*rtc)->pollOutput();
    if (out && std::holds_alternative<RtcTimeout>(*out)) break;
  }
  (void)(*rtc)->handleTimeout(5'000'000'000);
  return 0;
}
