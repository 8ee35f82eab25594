/* The helper's one door to the protocol library: probes that say which groups of entry points the
 * linked library has, and wrappers that call an entry point when it is there and answer 1 (invalid
 * argument) when it is not. Every wrapper passes its arguments and the library's status through
 * unchanged. */
#ifndef TLPQ_SHIM_H
#define TLPQ_SHIM_H

#include <stdbool.h>

#include "tlpq.h"

#ifdef __cplusplus
extern "C" {
#endif

bool tlpq_shim_has_library(void);    /* base: version, fingerprint, connect, key, screen, close */
bool tlpq_shim_has_companions(void); /* role, display name, present, accept, decline, leave */
bool tlpq_shim_has_hosting(void);    /* host start and cancel, room control, team */
bool tlpq_shim_has_cable(void);
bool tlpq_shim_has_layouts(void);

/* Event fields of the companion entry points: 0 for a null record or without companions. */
uint32_t tlpq_shim_event_role(const tlpq_event* event);
uint64_t tlpq_shim_event_offer(const tlpq_event* event);
uint32_t tlpq_shim_event_offer_expires_s(const tlpq_event* event);

tlpq_status tlpq_shim_session_role(tlpq_session* session, uint32_t* out_role);
tlpq_status tlpq_shim_session_set_display_name(tlpq_session* session, const char* name);
tlpq_status tlpq_shim_session_present(tlpq_session* session, bool on);
/* *out is set to NULL first (when out is not NULL). */
tlpq_status tlpq_shim_session_accept_room(tlpq_session* session, uint64_t offer, uint32_t scopes, tlpq_session** out);
tlpq_status tlpq_shim_session_decline_room(tlpq_session* session, uint64_t offer);
/* Goodbye, then close; a plain close where the library cannot say goodbye. The handle is gone. */
void tlpq_shim_session_leave(tlpq_session* session);
tlpq_status tlpq_shim_session_host_start(tlpq_session* session);
tlpq_status tlpq_shim_session_host_cancel(tlpq_session* session);
tlpq_status tlpq_shim_session_room_control(tlpq_session* session, uint32_t action);
tlpq_status tlpq_shim_session_choose_team(tlpq_session* session, const char* team_id);
/* *out is set to NULL first (when out is not NULL). */
tlpq_status tlpq_shim_connect_cable(const char* box_url, const char* cert_pin, const tlpq_key* key, uint32_t scopes,
                                    const char* expected_fingerprint, tlpq_event_callback callback, void* user_data,
                                    tlpq_session** out);
tlpq_status tlpq_shim_session_set_layout(tlpq_session* session, const char* layout);
tlpq_status tlpq_shim_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* TLPQ_SHIM_H */
