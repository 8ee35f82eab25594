/* An outside C caller of the library: keys made, used and freed through the installed header; given a
 * box's URL, pairing code and fingerprint, it also links to it, presents a keyframe and leaves; given
 * also the path the box reads its commands from, it makes three sessions and tells them apart. */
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

/* Events as a caller that must tell sessions apart keeps them: the thread each came on. */
#define MAX_EVENTS 4096
struct seen_event {
  uint32_t kind;
  uint32_t rec;
  pthread_t thread;
  char text[64];
  int forget; /* not an event: the caller left or closed the session reporting on `thread` */
};

struct sessions_state {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  struct seen_event events[MAX_EVENTS];
  size_t count;
};

static void on_session_event(void* user, const tlpq_event* e) {
  struct sessions_state* st = (struct sessions_state*)user;
  pthread_mutex_lock(&st->mutex);
  if (st->count < MAX_EVENTS) {
    struct seen_event* s = &st->events[st->count++];
    memset(s, 0, sizeof *s);
    s->kind = e->kind;
    s->rec = e->rec;
    s->thread = pthread_self();
    if (e->text != NULL) snprintf(s->text, sizeof s->text, "%s", e->text);
  }
  pthread_cond_broadcast(&st->cond);
  pthread_mutex_unlock(&st->mutex);
}

/* Waits up to 15 s until `n` events of that kind came. */
static int wait_events(struct sessions_state* st, uint32_t kind, size_t n) {
  struct timespec until;
  size_t i, found = 0;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 15;
  pthread_mutex_lock(&st->mutex);
  for (;;) {
    found = 0;
    for (i = 0; i < st->count; i++) {
      if (!st->events[i].forget && st->events[i].kind == kind) found++;
    }
    if (found >= n || pthread_cond_timedwait(&st->cond, &st->mutex, &until) != 0) break;
  }
  pthread_mutex_unlock(&st->mutex);
  return found >= n;
}

/* After leave or close has returned: the thread of the nth session made (its first event is the nth
 * CONNECTED, as they are made one at a time). */
static void forget_session(struct sessions_state* st, size_t nth) {
  size_t i, connected = 0;
  pthread_mutex_lock(&st->mutex);
  for (i = 0; i < st->count; i++) {
    if (st->events[i].kind == TLPQ_EVENT_CONNECTED && ++connected == nth) {
      struct seen_event* s = &st->events[st->count++];
      memset(s, 0, sizeof *s);
      s->forget = 1;
      s->thread = st->events[i].thread;
      break;
    }
  }
  pthread_mutex_unlock(&st->mutex);
}

static void tell_box(const char* commands, const char* line) {
  FILE* f = fopen(commands, "w");
  CHECK(f != NULL);
  if (f == NULL) return;
  fputs(line, f);
  fclose(f);
}

/* Has the box send a room state until `sessions` threads reported it (a box session drops what comes
 * before it is live on its side too, which may follow the caller's CONNECTED); bounded at 15 s. */
static int room_state_reaches(struct sessions_state* st, const char* commands, const char* line, uint32_t rec,
                              size_t sessions) {
  struct timespec until;
  int round;
  for (round = 0; round < 30; round++) {
    size_t i, j, threads = 0;
    tell_box(commands, line);
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 500000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&st->mutex);
    for (;;) {
      threads = 0;
      for (i = 0; i < st->count; i++) {
        int earlier = 0;
        if (st->events[i].forget || st->events[i].kind != TLPQ_EVENT_ROOM_STATE || st->events[i].rec != rec) continue;
        for (j = 0; j < i; j++) {
          if (!st->events[j].forget && st->events[j].kind == TLPQ_EVENT_ROOM_STATE && st->events[j].rec == rec &&
              pthread_equal(st->events[j].thread, st->events[i].thread))
            earlier = 1;
        }
        if (!earlier) threads++;
      }
      if (threads >= sessions || pthread_cond_timedwait(&st->cond, &st->mutex, &until) != 0) break;
    }
    pthread_mutex_unlock(&st->mutex);
    if (threads >= sessions) return 1;
  }
  return 0;
}

/* Three sessions made one at a time, the first left before the third is accepted (so that the system
 * may give the third the first's thread identity): told apart by the header's rule alone, each one's
 * first event is CONNECTED with its own hold id, and the room's states reach the open ones. */
static void tell_sessions_apart(const char* url, const char* code, const char* fingerprint, const char* commands) {
  static struct sessions_state st;
  tlpq_key* key = NULL;
  tlpq_session *a = NULL, *b = NULL, *c = NULL;
  char holds[3][64];
  pthread_t threads[3], open[3];
  int opened[3] = {0, 0, 0};
  int room_on[3] = {0, 0, 0}, room_paused[3] = {0, 0, 0};
  size_t made = 0, i;
  int k;

  memset(&st, 0, sizeof st);
  pthread_mutex_init(&st.mutex, NULL);
  pthread_cond_init(&st.cond, NULL);
  CHECK(tlpq_key_generate(&key) == TLPQ_OK);
  CHECK(tlpq_connect(url, NULL, code, key, 15, fingerprint, on_session_event, &st, &a) == TLPQ_OK);
  tlpq_key_free(key);
  if (a == NULL) return;
  CHECK(wait_events(&st, TLPQ_EVENT_CONNECTED, 1));
  CHECK(tlpq_session_accept_room(a, 9, 15, &b) == TLPQ_OK);
  CHECK(wait_events(&st, TLPQ_EVENT_CONNECTED, 2));
  tlpq_session_leave(a);
  forget_session(&st, 1);
  if (b != NULL) CHECK(tlpq_session_accept_room(b, 10, 15, &c) == TLPQ_OK);
  CHECK(wait_events(&st, TLPQ_EVENT_CONNECTED, 3));
  CHECK(room_state_reaches(&st, commands, "room on muted ok on-tv\n", 3, 2));
  if (b != NULL) tlpq_session_close(b);
  forget_session(&st, 2);
  CHECK(room_state_reaches(&st, commands, "room paused muted ok on-tv\n", 4, 1));
  if (c != NULL) tlpq_session_close(c);

  /* The caller's rule: an event on a thread that no open session has reported on begins a new
   * session; a thread is forgotten once its session is left or closed. */
  for (i = 0; i < st.count; i++) {
    const struct seen_event* e = &st.events[i];
    int at = -1;
    for (k = 0; k < (int)made; k++) {
      if (opened[k] && pthread_equal(open[k], e->thread)) at = k;
    }
    if (e->forget) {
      CHECK(at >= 0);
      if (at >= 0) opened[at] = 0;
      continue;
    }
    if (at < 0) {
      CHECK(made < 3);
      if (made >= 3) break;
      CHECK(e->kind == TLPQ_EVENT_CONNECTED);
      at = (int)made++;
      opened[at] = 1;
      open[at] = threads[at] = e->thread;
      snprintf(holds[at], sizeof holds[at], "%s", e->text);
    }
    if (e->kind == TLPQ_EVENT_ROOM_STATE && e->rec == 3) room_on[at]++;
    if (e->kind == TLPQ_EVENT_ROOM_STATE && e->rec == 4) room_paused[at]++;
    CHECK(e->kind != TLPQ_EVENT_CLOSED);
  }
  CHECK(made == 3);
  if (made == 3) {
    CHECK(holds[0][0] != '\0' && holds[1][0] != '\0' && holds[2][0] != '\0');
    CHECK(strcmp(holds[0], holds[1]) != 0 && strcmp(holds[0], holds[2]) != 0 && strcmp(holds[1], holds[2]) != 0);
    CHECK(room_on[0] == 0 && room_on[1] >= 1 && room_on[2] >= 1);
    CHECK(room_paused[0] == 0 && room_paused[1] == 0 && room_paused[2] >= 1);
    CHECK(!pthread_equal(threads[1], threads[2]));
    printf("c consumer: the third session %s the first's thread identity\n",
           pthread_equal(threads[0], threads[2]) ? "reported on" : "did not report on");
  }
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

  if (argc >= 4) link_to_box(argv[1], argv[2], argv[3]);
  if (argc == 5) tell_sessions_apart(argv[1], argv[2], argv[3], argv[4]);

  if (failures == 0) printf("c consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
