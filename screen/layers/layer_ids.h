#pragma once
// Short prefixed identifiers a reader recognises at sight: layers ("clyr_" + UUIDv7), takes
// ("take_" + UUIDv7) and accessibility node references ("axn_" + 16 hex digits of SHA-256).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "screen/capture/take_model.h"

namespace tal::screen {

// A deterministic random source: each draw is the first 8 bytes of SHA-256(seed ‖ counter).
class SeededBytes final : public RandomSource {
 public:
  explicit SeededBytes(std::vector<uint8_t> seed) : seed_(std::move(seed)) {}
  explicit SeededBytes(std::string_view seed) : seed_(seed.begin(), seed.end()) {}

  uint64_t next() override;
  uint64_t counter() const { return counter_; }

 private:
  std::vector<uint8_t> seed_;
  uint64_t counter_ = 0;
};

namespace LayerIDs {
std::string uuidV7(UtcTime date, RandomSource& random);
std::string uuidV7(UtcTime date);
std::string layerID(UtcTime date);
// A random take id for a date (not reproducible).
std::string takeID(UtcTime date);
// The take id derived again from the take's anchor: the same anchor always gives the same id.
std::string takeID(const ClockAnchor& anchor);
// The seed text of the derived take id: "take|<t0HostNs>|<bit pattern of t0UTC>".
std::string takeSeed(const ClockAnchor& anchor);
}  // namespace LayerIDs

namespace AXRefHash {
// "axn_" + the first 8 bytes of SHA-256 of the key, in lower-case hex.
std::string ref(std::string_view key);
}  // namespace AXRefHash

// SHA-256 of `data`.
std::array<uint8_t, 32> sha256(std::string_view data);

}  // namespace tal::screen
