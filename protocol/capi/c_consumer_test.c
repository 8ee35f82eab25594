/* An outside C caller of the library: keys made, used and freed through the installed header. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

int main(void) {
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

  if (failures == 0) printf("c consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
