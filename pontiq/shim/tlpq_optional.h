/* Entry points that a protocol library may or may not provide. The library this system builds has
 * none of them; the shim reaches them only when the library target states their group. */
#ifndef TLPQ_OPTIONAL_H
#define TLPQ_OPTIONAL_H

#include "tlpq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event kind of a library with hosting: the text carries the host-state JSON. */
#ifndef TLPQ_EVENT_HOST_STATE
#define TLPQ_EVENT_HOST_STATE 11u
#endif

/* hosting */
tlpq_status tlpq_session_host_start(tlpq_session* session);
tlpq_status tlpq_session_host_cancel(tlpq_session* session);
/* action: 1 record, 2 pause, 3 resume, 4 stop */
tlpq_status tlpq_session_room_control(tlpq_session* session, uint32_t action);
tlpq_status tlpq_session_choose_team(tlpq_session* session, const char* team_id);

/* cable: like tlpq_connect, without a pairing code (the cable proves presence) */
tlpq_status tlpq_connect_cable(const char* box_url, const char* cert_pin, const tlpq_key* key, uint32_t scopes,
                               const char* expected_fingerprint, tlpq_event_callback callback, void* user_data,
                               tlpq_session** out);

/* layouts: "screen", "screen-notes" or "screen-faces" */
tlpq_status tlpq_session_set_layout(tlpq_session* session, const char* layout);

#ifdef __cplusplus
}
#endif

#endif /* TLPQ_OPTIONAL_H */
