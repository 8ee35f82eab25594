// The library facts and the client-key entry points.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/capi/abi.h"
#include "protocol/capi/handles.h"
#include "protocol/rtc/transport/srtp.h"

namespace talpontiq::ffi {

using client::ClientKey;
using client::SecretKey32;
using client::Signature64;
using core::messages::Scope;

bool valid_handle(const void* handle, uint64_t magic) {
  if (handle == nullptr || !tal::abi::aligned(handle, 8)) return false;
  uint64_t word = 0;
  std::memcpy(&word, handle, sizeof word);
  return word == magic;
}

std::optional<std::vector<Scope>> scopes_of(uint32_t bits) {
  if (bits < 1 || bits > 15 || (bits & 6) == 4) return std::nullopt;
  std::vector<Scope> out;
  const Scope order[] = {Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv};
  for (uint32_t i = 0; i < 4; ++i) {
    if (bits & (1u << i)) out.push_back(order[i]);
  }
  return out;
}

tlpq_status status_of(const client::session::SendError& e) {
  using K = client::session::SendError::Kind;
  switch (e.kind) {
    case K::NotLive:
    case K::Ended:
      return TLPQ_BOX_UNREACHABLE;
    case K::ScopeNotGranted:
      return TLPQ_BOX_REFUSED;
    case K::QueueFull:
      return TLPQ_BUFFER_TOO_SMALL;
    case K::InvalidMedia:
      return TLPQ_INVALID_ARGUMENT;
  }
  return TLPQ_INTERNAL_ERROR;
}

void out_of_memory() {
  std::fputs("talpontiq: memory allocation failed\n", stderr);
  std::abort();
}

namespace {

// Where a new handle goes: not NULL and 8-byte aligned.
bool usable_slot(void* out) {
  return out != nullptr && tal::abi::aligned(out, 8);
}

tlpq_key* new_key(ClientKey key, std::optional<SecretKey32> secret) {
  // A client makes its key before it links. libsrtp's start runs its self-tests (tens of milliseconds):
  // it begins here, on a thread of its own, so the first link finds it done. Not as the library loads:
  // a thread that opens files before the program's main can take a closed standard descriptor's number
  // just as the program checks it, and hand it back later to whatever the program opens next.
  ::talpontiq::rtc::SrtpSession::startInBackground();
  return new tlpq_key{kKeyMagic, std::move(key), secret};
}

tlpq_status copy_out(const tlpq_key* key, const uint8_t* bytes, size_t n, uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity > tal::abi::kMaxCapacity) return TLPQ_INVALID_ARGUMENT;
  if (capacity == 0) return TLPQ_BUFFER_TOO_SMALL;
  if (tal::abi::overlaps({out, capacity}, {key, sizeof(tlpq_key)})) return TLPQ_INVALID_ARGUMENT;
  if (capacity < n) return TLPQ_BUFFER_TOO_SMALL;
  std::memcpy(out, bytes, n);
  return TLPQ_OK;
}

}  // namespace

}  // namespace talpontiq::ffi

using namespace talpontiq::ffi;  // NOLINT(google-build-using-namespace): the entry points are all there is here

extern "C" {

uint32_t tlpq_abi_version(void) {
  return 1;
}

const char* tlpq_status_message(tlpq_status status) {
  static const char* const kTexts[] = {"ok",
                                       "invalid argument",
                                       "buffer too small",
                                       "internal error",
                                       "the room box could not be reached",
                                       "the room box said no",
                                       "the room box answered outside the protocol",
                                       "the key is unusable",
                                       "the room box is not the one expected"};
  if (status >= std::size(kTexts)) return "unknown status";
  return kTexts[status];
}

tlpq_status tlpq_key_generate(tlpq_key** out) {
  return guard([&]() -> tlpq_status {
    if (!usable_slot(out)) return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;
    SecretKey32 secret{};
    auto key = ClientKey::generate(talpontiq::client::os_entropy, &secret);
    if (!key) return TLPQ_KEY_UNUSABLE;
    *out = new_key(std::move(*key), secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return TLPQ_OK;
  });
}

tlpq_status tlpq_key_from_secret(const uint8_t* secret, size_t secret_len, tlpq_key** out) {
  return guard([&]() -> tlpq_status {
    if (secret == nullptr || secret_len != 32) return TLPQ_INVALID_ARGUMENT;
    if (!usable_slot(out) || tal::abi::overlaps({out, sizeof *out}, {secret, 32})) return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;
    SecretKey32 copy;
    std::memcpy(copy.data(), secret, copy.size());
    auto key = ClientKey::from_secret(copy);
    if (key) *out = new_key(std::move(*key), copy);
    OPENSSL_cleanse(copy.data(), copy.size());
    return key ? TLPQ_OK : TLPQ_KEY_UNUSABLE;
  });
}

tlpq_status tlpq_key_external(const uint8_t* public_key, size_t public_key_len, tlpq_sign_callback sign, void* ctx,
                              tlpq_key** out) {
  return guard([&]() -> tlpq_status {
    if (sign == nullptr || public_key == nullptr || public_key_len != 65) return TLPQ_INVALID_ARGUMENT;
    if (public_key[0] != 0x04) return TLPQ_KEY_UNUSABLE;
    if (!usable_slot(out) || tal::abi::overlaps({out, sizeof *out}, {public_key, 65})) return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;
    ClientKey::External ext;
    std::copy_n(public_key, 65, ext.public_key.begin());
    // The callback gets a zeroed buffer; anything but 0 means no signature.
    ext.signer = std::make_shared<const ClientKey::Signer>(
        [sign, ctx](std::span<const uint8_t> message) -> std::optional<Signature64> {
          Signature64 sig{};
          if (sign(ctx, message.data(), message.size(), sig.data()) != 0) return std::nullopt;
          return sig;
        });
    *out = new_key(ClientKey(std::move(ext)), std::nullopt);
    return TLPQ_OK;
  });
}

tlpq_status tlpq_key_public_key(const tlpq_key* key, uint8_t* out, size_t capacity) {
  return guard([&]() -> tlpq_status {
    if (!valid_handle(key, kKeyMagic)) return TLPQ_INVALID_ARGUMENT;
    const auto& pk = key->key.public_key();
    return copy_out(key, pk.data(), pk.size(), out, capacity);
  });
}

tlpq_status tlpq_key_export_secret(const tlpq_key* key, uint8_t* out, size_t capacity) {
  return guard([&]() -> tlpq_status {
    if (!valid_handle(key, kKeyMagic)) return TLPQ_INVALID_ARGUMENT;
    if (!key->secret) return TLPQ_KEY_UNUSABLE;
    return copy_out(key, key->secret->data(), key->secret->size(), out, capacity);
  });
}

void tlpq_key_free(tlpq_key* key) {
  guard_void([&] {
    if (!valid_handle(key, kKeyMagic)) return;
    // The magic goes first, so a stale pointer to a block still mapped fails the handle check.
    OPENSSL_cleanse(&key->magic, sizeof key->magic);
    if (key->secret) OPENSSL_cleanse(key->secret->data(), key->secret->size());
    delete key;
  });
}

}  // extern "C"
