#pragma once
// The blocks behind the C interface's opaque handles, and the pieces of the entry points that the
// tests reach directly.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "protocol/capi/include/tlpq.h"
#include "protocol/client/client_key.h"
#include "protocol/client/error.h"
#include "protocol/client/session/session.h"
#include "protocol/client/session/shared.h"
#include "protocol/core/payloads.h"

// "TLPQKE" then 0x00 0x01.
inline constexpr uint64_t kKeyMagic = 0x544C50514B450001ull;
// "TLPQSE" then 0x00 0x01.
inline constexpr uint64_t kSessionMagic = 0x544C505153450001ull;

struct tlpq_key {
  uint64_t magic = kKeyMagic;
  talpontiq::client::ClientKey key;
  std::optional<talpontiq::client::SecretKey32> secret;  // only for keys made from a secret here
};

struct tlpq_session {
  uint64_t magic = kSessionMagic;
  std::shared_ptr<std::atomic<bool>> closed;  // shared with the event forwarder
  std::optional<talpontiq::client::session::Session> session;
  uint32_t role = 1;  // 1 owner, 2 companion
  tlpq_event_callback callback = nullptr;
  void* user_data = nullptr;
};

namespace talpontiq::ffi {

// A handle pointer is valid when not NULL, 8-byte aligned and its first word is the magic; nothing
// beyond the magic is read.
bool valid_handle(const void* handle, uint64_t magic);

// Scope bits to scopes in the fixed order camera, mic, speaker, screen-to-tv. Refused: 0, above 15,
// or speaker without mic.
std::optional<std::vector<core::messages::Scope>> scopes_of(uint32_t bits);

tlpq_status status_of(const client::session::SendError& e);
tlpq_status status_of(const client::Error& e);

// Hands each event to the C callback as a tlpq_event, until the closed flag is set.
client::session::EventSink forwarder(std::shared_ptr<std::atomic<bool>> closed, tlpq_event_callback callback,
                                     void* user_data);

[[noreturn]] void out_of_memory();

// Runs an entry point's work: no exception crosses the C boundary. A failed allocation ends the
// process; any other fault becomes TLPQ_INTERNAL_ERROR.
template <typename F>
tlpq_status guard(F&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
    return TLPQ_INTERNAL_ERROR;
  }
}

// The same for entry points without a result.
template <typename F>
void guard_void(F&& work) noexcept {
  try {
    work();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
  }
}

}  // namespace talpontiq::ffi
