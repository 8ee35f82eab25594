#include "pontiq/core/words.h"

namespace pontiq::core {

uint32_t bits(const std::vector<RoomScope>& scopes) {
  uint32_t out = 0;
  for (RoomScope s : scopes) out |= bits(s);
  return out;
}

std::vector<RoomScope> scopesFromBits(uint32_t bitSet) {
  std::vector<RoomScope> out;
  for (RoomScope s : allCases<RoomScope>()) {
    if (bitSet & bits(s)) out.push_back(s);
  }
  return out;
}

}  // namespace pontiq::core
