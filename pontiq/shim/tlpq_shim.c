/* An entry point of a group the library does not state is never named here, so linking never
 * needs it; the presence table decides at build time. */
#include "tlpq_shim.h"

#include "tlpq_optional.h"
#include "tlpq_shim_presence.h"

#define UNUSED(x) (void)(x)

bool tlpq_shim_has_library(void) {
  return TLPQ_SHIM_BASE != 0;
}
bool tlpq_shim_has_companions(void) {
  return TLPQ_SHIM_COMPANION != 0;
}
bool tlpq_shim_has_hosting(void) {
  return TLPQ_SHIM_HOSTING != 0;
}
bool tlpq_shim_has_cable(void) {
  return TLPQ_SHIM_CABLE != 0;
}
bool tlpq_shim_has_layouts(void) {
  return TLPQ_SHIM_LAYOUTS != 0;
}

uint32_t tlpq_shim_event_role(const tlpq_event* event) {
  return TLPQ_SHIM_COMPANION && event != NULL ? event->role : 0;
}

uint64_t tlpq_shim_event_offer(const tlpq_event* event) {
  return TLPQ_SHIM_COMPANION && event != NULL ? event->offer : 0;
}

uint32_t tlpq_shim_event_offer_expires_s(const tlpq_event* event) {
  return TLPQ_SHIM_COMPANION && event != NULL ? event->expires_in_s : 0;
}

tlpq_status tlpq_shim_session_role(tlpq_session* session, uint32_t* out_role) {
#if TLPQ_SHIM_COMPANION
  return tlpq_session_role(session, out_role);
#else
  UNUSED(session);
  UNUSED(out_role);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_set_display_name(tlpq_session* session, const char* name) {
#if TLPQ_SHIM_COMPANION
  return tlpq_session_set_display_name(session, name);
#else
  UNUSED(session);
  UNUSED(name);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_present(tlpq_session* session, bool on) {
#if TLPQ_SHIM_COMPANION
  return tlpq_session_present(session, on ? 1 : 0);
#else
  UNUSED(session);
  UNUSED(on);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_accept_room(tlpq_session* session, uint64_t offer, uint32_t scopes, tlpq_session** out) {
  if (out != NULL) *out = NULL;
#if TLPQ_SHIM_COMPANION
  return tlpq_session_accept_room(session, offer, scopes, out);
#else
  UNUSED(session);
  UNUSED(offer);
  UNUSED(scopes);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_decline_room(tlpq_session* session, uint64_t offer) {
#if TLPQ_SHIM_COMPANION
  return tlpq_session_decline_room(session, offer);
#else
  UNUSED(session);
  UNUSED(offer);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

void tlpq_shim_session_leave(tlpq_session* session) {
#if TLPQ_SHIM_COMPANION
  tlpq_session_leave(session);
#elif TLPQ_SHIM_BASE
  tlpq_session_close(session);
#else
  UNUSED(session);
#endif
}

tlpq_status tlpq_shim_session_host_start(tlpq_session* session) {
#if TLPQ_SHIM_HOSTING
  return tlpq_session_host_start(session);
#else
  UNUSED(session);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_host_cancel(tlpq_session* session) {
#if TLPQ_SHIM_HOSTING
  return tlpq_session_host_cancel(session);
#else
  UNUSED(session);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_room_control(tlpq_session* session, uint32_t action) {
#if TLPQ_SHIM_HOSTING
  return tlpq_session_room_control(session, action);
#else
  UNUSED(session);
  UNUSED(action);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_choose_team(tlpq_session* session, const char* team_id) {
#if TLPQ_SHIM_HOSTING
  return tlpq_session_choose_team(session, team_id);
#else
  UNUSED(session);
  UNUSED(team_id);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_connect_cable(const char* box_url, const char* cert_pin, const tlpq_key* key, uint32_t scopes,
                                    const char* expected_fingerprint, tlpq_event_callback callback, void* user_data,
                                    tlpq_session** out) {
  if (out != NULL) *out = NULL;
#if TLPQ_SHIM_CABLE
  return tlpq_connect_cable(box_url, cert_pin, key, scopes, expected_fingerprint, callback, user_data, out);
#else
  UNUSED(box_url);
  UNUSED(cert_pin);
  UNUSED(key);
  UNUSED(scopes);
  UNUSED(expected_fingerprint);
  UNUSED(callback);
  UNUSED(user_data);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

tlpq_status tlpq_shim_session_set_layout(tlpq_session* session, const char* layout) {
#if TLPQ_SHIM_LAYOUTS
  return tlpq_session_set_layout(session, layout);
#else
  UNUSED(session);
  UNUSED(layout);
  return TLPQ_INVALID_ARGUMENT;
#endif
}

/* The speaker call is declared with the base session calls, so it is there exactly with them. */
tlpq_status tlpq_shim_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count) {
#if TLPQ_SHIM_BASE
  return tlpq_session_send_speaker_pcm(session, samples, count);
#else
  UNUSED(session);
  UNUSED(samples);
  UNUSED(count);
  return TLPQ_INVALID_ARGUMENT;
#endif
}
