/* What links in place of the protocol library when it is not built here: every entry point of the
 * interface, none of them usable. Its target states no entry-point group, so the shim reports no
 * library and the helper refuses to run outside conformance mode before anything here is called. */
#include "tlpq.h"

uint32_t tlpq_abi_version(void) {
  return 0;
}
const char* tlpq_status_message(tlpq_status status) {
  (void)status;
  return "internal error";
}
tlpq_status tlpq_key_generate(tlpq_key** out) {
  (void)out;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_key_from_secret(const uint8_t* secret, size_t secret_len, tlpq_key** out) {
  (void)secret;
  (void)secret_len;
  (void)out;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_key_external(const uint8_t* public_key, size_t public_key_len, tlpq_sign_callback sign, void* ctx,
                              tlpq_key** out) {
  (void)public_key;
  (void)public_key_len;
  (void)sign;
  (void)ctx;
  (void)out;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_key_public_key(const tlpq_key* key, uint8_t* out, size_t capacity) {
  (void)key;
  (void)out;
  (void)capacity;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_key_export_secret(const tlpq_key* key, uint8_t* out, size_t capacity) {
  (void)key;
  (void)out;
  (void)capacity;
  return TLPQ_INTERNAL_ERROR;
}
void tlpq_key_free(tlpq_key* key) {
  (void)key;
}
tlpq_status tlpq_box_fingerprint(const char* box_url, const char* cert_pin, char* out, size_t capacity,
                                 size_t* out_len) {
  (void)box_url;
  (void)cert_pin;
  (void)out;
  (void)capacity;
  (void)out_len;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_connect(const char* box_url, const char* cert_pin, const char* pairing_code, const tlpq_key* key,
                         uint32_t scopes, const char* expected_fingerprint, tlpq_event_callback callback,
                         void* user_data, tlpq_session** out) {
  (void)box_url;
  (void)cert_pin;
  (void)pairing_code;
  (void)key;
  (void)scopes;
  (void)expected_fingerprint;
  (void)callback;
  (void)user_data;
  (void)out;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_session_send_screen(tlpq_session* session, const uint8_t* data, size_t len, int32_t keyframe) {
  (void)session;
  (void)data;
  (void)len;
  (void)keyframe;
  return TLPQ_INTERNAL_ERROR;
}
tlpq_status tlpq_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count) {
  (void)session;
  (void)samples;
  (void)count;
  return TLPQ_INTERNAL_ERROR;
}
void tlpq_session_close(tlpq_session* session) {
  (void)session;
}
