/* The protocol library's C interface.
 *
 * Plain C99. Every function that can fail returns a tlpq_status; lengths and capacities are size_t,
 * booleans are int32_t (zero false, anything else true). Handles are opaque blocks owned by the
 * library: a key handle is freed with tlpq_key_free, a session handle with exactly one of
 * tlpq_session_leave or tlpq_session_close. */
#ifndef TLPQ_H
#define TLPQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
typedef uint32_t tlpq_status;

#define TLPQ_OK 0u
#define TLPQ_INVALID_ARGUMENT 1u
#define TLPQ_BUFFER_TOO_SMALL 2u
#define TLPQ_INTERNAL_ERROR 3u
#define TLPQ_BOX_UNREACHABLE 4u
#define TLPQ_BOX_REFUSED 5u
#define TLPQ_BOX_PROTOCOL 6u
#define TLPQ_KEY_UNUSABLE 7u
#define TLPQ_BOX_UNEXPECTED 8u

/* Media scope bits, wherever scopes are taken or reported. */
#define TLPQ_SCOPE_CAMERA 1u
#define TLPQ_SCOPE_MIC 2u
#define TLPQ_SCOPE_SPEAKER 4u
#define TLPQ_SCOPE_SCREEN_TO_TV 8u

/* Event kinds (tlpq_event.kind). */
#define TLPQ_EVENT_CONNECTED 1u
#define TLPQ_EVENT_VIDEO 2u
#define TLPQ_EVENT_AUDIO 3u
#define TLPQ_EVENT_RENEWED 4u
#define TLPQ_EVENT_CLOSED 5u
#define TLPQ_EVENT_KEYFRAME_WANTED 6u
#define TLPQ_EVENT_ROOM_STATE 7u
#define TLPQ_EVENT_OFFERED 8u
#define TLPQ_EVENT_OFFER_WITHDRAWN 9u
#define TLPQ_EVENT_PRESENTING_REPLACED 10u

/* Room-state flag bits (tlpq_event.flags, kind 7). */
#define TLPQ_ROOM_MIC_MUTED 1u
#define TLPQ_ROOM_AUDIO_LOST 2u
#define TLPQ_ROOM_SCREEN_ON_TV 4u
#define TLPQ_ROOM_SCREEN_NO_TV 8u

/* Opaque handles. */
typedef struct tlpq_key tlpq_key;
typedef struct tlpq_session tlpq_session;

/* One session event. Library memory, valid only while the event callback runs; a field that the
 * event's kind does not use is zero (NULL for pointers). */
typedef struct tlpq_event {
  uint32_t kind;         /* 1 to 10, see TLPQ_EVENT_* */
  uint32_t scopes;       /* 1: granted media scopes as scope bits */
  const uint8_t* data;   /* 2, 3: the video frame or Opus packet */
  size_t data_len;       /* 2, 3: its length in bytes */
  const int16_t* pcm;    /* 3: the packet decoded to mono 48 kHz PCM, or NULL */
  size_t pcm_len;        /* 3: samples behind pcm (at most 960), or 0 */
  uint32_t rtp_time;     /* 2, 3: the RTP timestamp as the peer delivers it */
  uint32_t keyframe;     /* 2: 1 for a keyframe, else 0 */
  uint64_t expires_at;   /* 4: expiry of the renewed grant, seconds since 1970-01-01 UTC */
  const char* text;      /* 1: hold id; 5: close reason; 10: "replaced" */
  const char* detail;    /* 5: detail text of the close */
  uint32_t rec;          /* 7: 0 no room state, else recording state plus one (1 off .. 5 not-saving) */
  uint32_t countdown_s;  /* 7: countdown in seconds, 0 when none */
  uint32_t flags;        /* 7: TLPQ_ROOM_* bits */
  uint32_t role;         /* 1: 1 owner, 2 companion */
  uint64_t offer;        /* 8, 9: the offer's id */
  uint32_t expires_in_s; /* 8: how long the offer stands, in seconds */
} tlpq_event;

/* Signing callback of an external key: writes an ECDSA P-256 signature of SHA-256(msg) as r then s
 * (32 bytes each, big-endian) into the zeroed 64-byte `out` and returns 0; any other return means
 * the key could not sign. s may be in either form: the library sends every signature with s in its
 * low form (at most half the group order). Called from library threads, possibly concurrently. */
typedef int32_t (*tlpq_sign_callback)(void* ctx, const uint8_t* msg, size_t msg_len, uint8_t* out);

/* Event callback: runs on the session's I/O thread, one event at a time. It may call the session
 * functions, tlpq_session_leave or tlpq_session_close of its own session too (no event follows). */
typedef void (*tlpq_event_callback)(void* user_data, const tlpq_event* event);

/* Library facts. */
uint32_t tlpq_abi_version(void);
const char* tlpq_status_message(tlpq_status status);

/* Client keys. */
tlpq_status tlpq_key_generate(tlpq_key** out);
tlpq_status tlpq_key_from_secret(const uint8_t* secret, size_t secret_len, tlpq_key** out);
tlpq_status tlpq_key_external(const uint8_t* public_key, size_t public_key_len, tlpq_sign_callback sign, void* ctx,
                              tlpq_key** out);
tlpq_status tlpq_key_public_key(const tlpq_key* key, uint8_t* out, size_t capacity);
tlpq_status tlpq_key_export_secret(const tlpq_key* key, uint8_t* out, size_t capacity);
void tlpq_key_free(tlpq_key* key);

/* Box and linking. */
tlpq_status tlpq_box_fingerprint(const char* box_url, const char* cert_pin, char* out, size_t capacity,
                                 size_t* out_len);
tlpq_status tlpq_connect(const char* box_url, const char* cert_pin, const char* pairing_code, const tlpq_key* key,
                         uint32_t scopes, const char* expected_fingerprint, tlpq_event_callback callback,
                         void* user_data, tlpq_session** out);

/* Session calls.
 *
 * Threads: the calls below other than leave and close may run at the same time on one session
 * handle, from any threads and from that session's event callback; they share only the session's
 * queues and flags. tlpq_session_leave and tlpq_session_close free the handle: neither may overlap
 * any other call on that handle (from another thread or from its event callback), and no call may
 * follow either of them: the caller stops its other users of a handle, then leaves or closes it once.
 * A session made by tlpq_session_accept_room has its own handle, independent of the first: each is
 * left or closed on its own, and leaving or closing one does not end the other.
 *
 * An accepted session reports through the same callback and the same user data as the session it
 * was accepted from; it takes no callback or user data of its own. The user data must therefore stay
 * valid until tlpq_session_leave or tlpq_session_close has returned for the first session and for
 * every session accepted from it or from one of those: closing the first session does not stop the
 * others' events. Two sessions' events may run at the same time: the callback must be safe to call
 * concurrently with the same user data.
 *
 * Telling sessions apart. The event record names no session. What holds for every session, made by
 * tlpq_connect or by tlpq_session_accept_room, however it ends:
 * - its events all come on one thread (its I/O thread), one at a time, in order;
 * - until the caller has left or closed it, no other session's events come on that thread, also
 *   after its CLOSED event; once it is left or closed, a session made later may report on a thread of
 *   the same identity (pthread_self() values are reused);
 * - its first event is TLPQ_EVENT_CONNECTED, whose text is the hold id of the grant it was made with
 *   (a box gives an accepted room a hold of its own), or, for a session that ends before it goes live,
 *   TLPQ_EVENT_CLOSED; no event follows CLOSED;
 * - its events may begin before the call that made it has returned the handle.
 * So a caller keeps, for each session it has not left or closed, the thread its events come on, and
 * forgets that thread once leave or close has returned: an event on a thread it does not keep is the
 * first event of a new session. One that makes sessions one at a time (each call and that session's
 * first event before the next call) knows which handle that session is, whichever comes first, the
 * call's return or the event. */
tlpq_status tlpq_session_present(tlpq_session* session, int32_t on);
tlpq_status tlpq_session_request_keyframe(tlpq_session* session);
tlpq_status tlpq_session_role(tlpq_session* session, uint32_t* out_role);
tlpq_status tlpq_session_send_screen(tlpq_session* session, const uint8_t* data, size_t len, int32_t keyframe);
tlpq_status tlpq_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count);
tlpq_status tlpq_session_set_camera_in_use(tlpq_session* session, int32_t in_use);
tlpq_status tlpq_session_set_display_name(tlpq_session* session, const char* name);
tlpq_status tlpq_session_show_tv_picture(tlpq_session* session);
/* Writes four counters: video frames, keyframes, video bytes, audio packets received. */
tlpq_status tlpq_session_stats(tlpq_session* session, uint64_t* out_stats);
tlpq_status tlpq_session_accept_room(tlpq_session* session, uint64_t offer, uint32_t scopes, tlpq_session** out);
tlpq_status tlpq_session_decline_room(tlpq_session* session, uint64_t offer);
void tlpq_session_leave(tlpq_session* session);
void tlpq_session_close(tlpq_session* session);

#ifdef __cplusplus
}
#endif

#endif /* TLPQ_H */
