// Feeds arbitrary bytes to every message and payload decoder. Whatever one accepts must encode
// back to exactly the input, and at most one data-channel decoder may accept a buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"

namespace {

using namespace talpontiq::core::messages;

template <class M>
int try_decode(ByteView in) {
  auto m = M::decode(in);
  if (!m) return 0;
  const auto again = m->encode();
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  return 1;
}

template <class P>
void try_payload(ByteView in) {
  auto p = P::decode(in);
  if (!p) return;
  const auto again = p->to_payload();
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  const int accepted = try_decode<Renew>(in) + try_decode<Bye>(in) + try_decode<ErrorMessage>(in) +
                       try_decode<RoomState>(in) + try_decode<PtzRequest>(in) + try_decode<PtzState>(in) +
                       try_decode<Profile>(in) + try_decode<Present>(in) + try_decode<Leave>(in) +
                       try_decode<ShowTvPicture>(in) + try_decode<CameraUse>(in) + try_decode<OfferRoom>(in) +
                       try_decode<OfferWithdrawn>(in);
  if (accepted > 1) std::abort();
  try_payload<HoldGrant>(in);
  try_payload<BoxCert>(in);
  try_payload<Hello>(in);
  try_payload<Welcome>(in);
  try_decode<PresenceProof>(in);
  if (auto p = Profile::decode(in); p && p->display_name) (void)display_name_is_valid(*p->display_name);
  return 0;
}
