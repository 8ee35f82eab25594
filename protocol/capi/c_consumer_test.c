/* An outside C caller of the library: keys made, used and freed through the installed header; given a
 * box's URL, pairing code and fingerprint, it also links to it, presents a keyframe and leaves. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <tlpq.h>

_Static_assert(offsetof(tlpq_event, kind) == 0, "kind");
_Static_assert(offsetof(tlpq_event, scopes) == 4, "scopes");
_Static_assert(offsetof(tlpq_event, data) == 8, "data");
_Static_assert(offsetof(tlpq_event, data_len) == 16, "data_len");
_Static_assert(offsetof(tlpq_event, pcm) == 24, "pcm");
_Static_assert(offsetof(tlpq_event, pcm_len) == 32, "pcm_len");
_Static_assert(offsetof(tlpq_event, rtp_time) == 40, "rtp_time");
_Static_assert(offsetof(tlpq_event, keyframe) == 44, "keyframe");
_Static_assert(offsetof(tlpq_event, expires_at) == 48, "expires_at");
_Static_assert(offsetof(tlpq_event, text) == 56, "text");
_Static_assert(offsetof(tlpq_event, detail) == 64, "detail");
_Static_assert(offsetof(tlpq_event, rec) == 72, "rec");
_Static_assert(offsetof(tlpq_event, countdown_s) == 76, "countdown_s");
_Static_assert(offsetof(tlpq_event, flags) == 80, "flags");
_Static_assert(offsetof(tlpq_event, role) == 84, "role");
_Static_assert(offsetof(tlpq_event, offer) == 88, "offer");
_Static_assert(offsetof(tlpq_event, expires_in_s) == 96, "expires_in_s");
_Static_assert(sizeof(tlpq_event) == 104, "size");

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

struct signer {
  int calls;
  int zeroed;
};

static int32_t sign_cb(void* ctx, const uint8_t* msg, size_t msg_len, uint8_t* out) {
  struct signer* s = (struct signer*)ctx;
  size_t i;
  s->calls++;
  s->zeroed = 1;
  for (i = 0; i < 64; i++) {
    if (out[i] != 0) s->zeroed = 0;
  }
  (void)msg;
  (void)msg_len;
  return 0;
}

struct link_state {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int connected;
  int closed;
  uint32_t scopes;
  uint32_t role;
};

static void on_event(void* user, const tlpq_event* e) {
  struct link_state* st = (struct link_state*)user;
  pthread_mutex_lock(&st->mutex);
  if (e->kind == TLPQ_EVENT_CONNECTED) {
    st->connected = 1;
    st->scopes = e->scopes;
    st->role = e->role;
  }
  if (e->kind == TLPQ_EVENT_CLOSED) st->closed = 1;
  pthread_cond_broadcast(&st->cond);
  pthread_mutex_unlock(&st->mutex);
}

static void link_to_box(const char* url, const char* code, const char* fingerprint) {
  static const uint8_t unit[] = {0,    0,    0,    1, 0x67, 0x42, 0, 0x1f, 0,    0,    0,    1,   0x68,
                                 0xce, 0x3c, 0x80, 0, 0,    0,    1, 0x65, 0x88, 0x84, 0x00, 0x33};
  struct link_state st;
  struct timespec until;
  struct timespec pause = {0, 300000000L};
  tlpq_key* key = NULL;
  tlpq_session* session = NULL;
  memset(&st, 0, sizeof st);
  pthread_mutex_init(&st.mutex, NULL);
  pthread_cond_init(&st.cond, NULL);

  CHECK(tlpq_key_generate(&key) == TLPQ_OK);
  CHECK(tlpq_connect(url, NULL, code, key, 15, fingerprint, on_event, &st, &session) == TLPQ_OK);
  tlpq_key_free(key); /* the session keeps its own share */
  if (session == NULL) return;

  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 15;
  pthread_mutex_lock(&st.mutex);
  while (!st.connected && !st.closed) {
    if (pthread_cond_timedwait(&st.cond, &st.mutex, &until) != 0) break;
  }
  pthread_mutex_unlock(&st.mutex);
  CHECK(st.connected);
  CHECK(st.scopes == 15 && st.role == 1);
  CHECK(tlpq_session_send_screen(session, unit, sizeof unit, 1) == TLPQ_OK);
  nanosleep(&pause, NULL);
  tlpq_session_leave(session);
  CHECK(!st.closed);
  pthread_mutex_destroy(&st.mutex);
  pthread_cond_destroy(&st.cond);
}

int main(int argc, char** argv) {
  tlpq_key* key = NULL;
  tlpq_key* again = NULL;
  tlpq_key* ext = NULL;
  uint8_t pub[65], pub2[65], secret[32], secret2[32];
  struct signer s = {0, 0};

  CHECK(tlpq_abi_version() == 1);
  CHECK(strcmp(tlpq_status_message(TLPQ_OK), "ok") == 0);
  CHECK(strcmp(tlpq_status_message(TLPQ_BOX_UNEXPECTED), "the room box is not the one expected") == 0);
  CHECK(strcmp(tlpq_status_message(9), "unknown status") == 0);

  CHECK(tlpq_key_generate(&key) == TLPQ_OK && key != NULL);
  CHECK(tlpq_key_public_key(key, pub, sizeof pub) == TLPQ_OK && pub[0] == 0x04);
  CHECK(tlpq_key_export_secret(key, secret, sizeof secret) == TLPQ_OK);
  CHECK(tlpq_key_from_secret(secret, sizeof secret, &again) == TLPQ_OK && again != NULL);
  CHECK(tlpq_key_public_key(again, pub2, sizeof pub2) == TLPQ_OK);
  CHECK(memcmp(pub, pub2, sizeof pub) == 0);
  CHECK(tlpq_key_export_secret(again, secret2, sizeof secret2) == TLPQ_OK);
  CHECK(memcmp(secret, secret2, sizeof secret) == 0);
  CHECK(tlpq_key_public_key(key, pub2, 64) == TLPQ_BUFFER_TOO_SMALL);
  tlpq_key_free(key);
  tlpq_key_free(again);

  CHECK(tlpq_key_external(pub, sizeof pub, sign_cb, &s, &ext) == TLPQ_OK && ext != NULL);
  CHECK(tlpq_key_public_key(ext, pub2, sizeof pub2) == TLPQ_OK);
  CHECK(memcmp(pub, pub2, sizeof pub) == 0);
  CHECK(tlpq_key_export_secret(ext, secret2, sizeof secret2) == TLPQ_KEY_UNUSABLE);
  tlpq_key_free(ext);
  tlpq_key_free(NULL);

  if (argc == 4) link_to_box(argv[1], argv[2], argv[3]);

  if (failures == 0) printf("c consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
