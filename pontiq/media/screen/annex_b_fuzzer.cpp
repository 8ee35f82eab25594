// Length-prefixed input of any shape: conversion either refuses it or writes every NAL unit behind
// a four-byte start code, and the stream walker handles whatever comes out.
#include <cstdlib>

#include "pontiq/media/screen/annex_b.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pontiq::media;
  if (size < 2) return 0;
  const int lengthSize = data[0] % 5;
  const size_t psLength = data[1] % 8;
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::span<const uint8_t> ps = rest.first(std::min(psLength, rest.size()));
  std::span<const uint8_t> avcc = rest.subspan(ps.size());
  std::span<const uint8_t> sets[] = {ps};
  auto out = AnnexB::fromAVCC(avcc, lengthSize, sets);
  if (out) {
    if (ps.empty() || avcc.empty()) std::abort();
    // Bytes grow only by start codes in place of lengths.
    if (out->size() < avcc.size() + ps.size() + 4) std::abort();
    if (!std::equal(AnnexB::startCode.begin(), AnnexB::startCode.end(), out->begin())) std::abort();
    AnnexB::nalUnits(*out);
  }
  for (const auto& unit : AnnexB::nalUnits(avcc)) AnnexB::type(unit);
  return 0;
}
