// The linking and session entry points while this library cannot start a session yet: the
// argument checks that need no box run, linking then reports the box unreachable, and since no
// session handle can exist, every handle fails the handle check. The target states no entry-point
// group, so the helper does not offer linking on this build.

#include "protocol/capi/abi.h"
#include "protocol/capi/handles.h"

using talpontiq::ffi::guard;
using talpontiq::ffi::guard_void;
using talpontiq::ffi::scopes_of;
using talpontiq::ffi::valid_handle;

namespace {

// Every session handle is foreign here.
tlpq_status no_session(const tlpq_session*) {
  return TLPQ_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

tlpq_status tlpq_box_fingerprint(const char* box_url, const char* cert_pin, char* out, size_t capacity,
                                 size_t* out_len) {
  return guard([&]() -> tlpq_status {
    (void)cert_pin;
    if (!tal::abi::output(out, capacity, out_len)) return TLPQ_INVALID_ARGUMENT;
    if (capacity > 0 && tal::abi::overlaps({out, capacity}, {out_len, sizeof *out_len})) return TLPQ_INVALID_ARGUMENT;
    if (box_url == nullptr) return TLPQ_INVALID_ARGUMENT;
    return TLPQ_BOX_UNREACHABLE;
  });
}

tlpq_status tlpq_connect(const char* box_url, const char* cert_pin, const char* pairing_code, const tlpq_key* key,
                         uint32_t scopes, const char* expected_fingerprint, tlpq_event_callback callback,
                         void* user_data, tlpq_session** out) {
  return guard([&]() -> tlpq_status {
    (void)cert_pin;
    (void)expected_fingerprint;
    (void)user_data;
    if (box_url == nullptr || callback == nullptr || pairing_code == nullptr) return TLPQ_INVALID_ARGUMENT;
    if (!scopes_of(scopes)) return TLPQ_INVALID_ARGUMENT;
    if (!valid_handle(key, kKeyMagic)) return TLPQ_INVALID_ARGUMENT;
    if (out == nullptr || !tal::abi::aligned(out, 8) || tal::abi::overlaps({out, sizeof *out}, {key, sizeof(tlpq_key)}))
      return TLPQ_INVALID_ARGUMENT;
    *out = nullptr;
    return TLPQ_BOX_UNREACHABLE;
  });
}

tlpq_status tlpq_session_present(tlpq_session* session, int32_t) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_request_keyframe(tlpq_session* session) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_role(tlpq_session* session, uint32_t* out_role) {
  return guard([&]() -> tlpq_status {
    if (out_role == nullptr || !tal::abi::aligned(out_role, 4)) return TLPQ_INVALID_ARGUMENT;
    return no_session(session);
  });
}

tlpq_status tlpq_session_send_screen(tlpq_session* session, const uint8_t* data, size_t len, int32_t) {
  return guard([&]() -> tlpq_status {
    if (data == nullptr || len > tal::abi::kMaxCapacity) return TLPQ_INVALID_ARGUMENT;
    return no_session(session);
  });
}

tlpq_status tlpq_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count) {
  return guard([&]() -> tlpq_status {
    if (samples == nullptr || count > tal::abi::kMaxCapacity) return TLPQ_INVALID_ARGUMENT;
    return no_session(session);
  });
}

tlpq_status tlpq_session_set_camera_in_use(tlpq_session* session, int32_t) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_set_display_name(tlpq_session* session, const char*) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_show_tv_picture(tlpq_session* session) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_stats(tlpq_session* session, uint64_t* out_stats) {
  return guard([&]() -> tlpq_status {
    if (out_stats == nullptr || !tal::abi::aligned(out_stats, 8)) return TLPQ_INVALID_ARGUMENT;
    return no_session(session);
  });
}

tlpq_status tlpq_session_accept_room(tlpq_session* session, uint64_t, uint32_t, tlpq_session**) {
  return guard([&] { return no_session(session); });
}

tlpq_status tlpq_session_decline_room(tlpq_session* session, uint64_t) {
  return guard([&] { return no_session(session); });
}

void tlpq_session_leave(tlpq_session*) {
  guard_void([] {});
}

void tlpq_session_close(tlpq_session*) {
  guard_void([] {});
}

}  // extern "C"
