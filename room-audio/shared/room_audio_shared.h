/* The shared audio region between the Pontiq helper and the room-audio helper process: a header
 * of control words and two single-producer, single-consumer rings of mono float samples at
 * 48 kHz. The layout is a wire format shared with another program: every offset is fixed.
 * Plain functions, usable from C; every pointer argument may be NULL. The ring functions take no
 * lock, allocate nothing and make no system call. */
#ifndef ROOM_AUDIO_SHARED_H
#define ROOM_AUDIO_SHARED_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROOM_AUDIO_SHM_SIZE 66240u
#define ROOM_AUDIO_RING_CAPACITY 8192u
#define ROOM_AUDIO_SAMPLE_RATE 48000u
#define ROOM_AUDIO_VERSION 1u

/* One ring: the producer's words and the consumer's words on separate 64-byte lines. */
typedef struct room_audio_ring {
  uint64_t write_index; /* 0x00, producer: frames ever written */
  uint8_t reserved0[56];
  uint64_t read_index; /* 0x40, consumer: frames ever consumed or skipped */
  uint8_t reserved1[56];
  uint64_t underruns;      /* 0x80, consumer */
  uint64_t reader_dropped; /* 0x88, consumer */
  uint8_t reserved2[48];
  uint64_t writer_dropped; /* 0xC0, producer */
  uint8_t reserved3[56];
  float samples[ROOM_AUDIO_RING_CAPACITY]; /* 0x100, frame i in slot i & 8191 */
} room_audio_ring;

typedef struct room_audio_shm {
  uint8_t magic[4];     /* 0x00, "QVRM" */
  uint32_t version;     /* 0x04 */
  uint32_t capacity;    /* 0x08 */
  uint32_t sample_rate; /* 0x0C */
  uint8_t reserved0[48];
  uint64_t heartbeat; /* 0x40, Pontiq helper: room_audio_now_ns of the last beat, 0 = never */
  uint32_t source;    /* 0x48, Pontiq helper: what feeds ring 0 (0 none, 1 room, 2 laptop) */
  uint8_t reserved1[52];
  uint32_t mic_in_use;     /* 0x80, room-audio helper */
  uint32_t speaker_in_use; /* 0x84, room-audio helper */
  uint8_t reserved2[56];
  room_audio_ring rings[2]; /* 0xC0 mic ring, 0x81C0 speaker ring */
} room_audio_shm;

/* The consumer's private pacing state. */
typedef struct room_audio_pacer {
  uint32_t prime_frames;
  uint32_t target_frames;
  uint32_t high_frames;
  bool primed;
} room_audio_pacer;

typedef struct room_audio_ring_stats {
  uint64_t written;
  uint64_t read;
  uint64_t underruns;
  uint64_t writer_dropped;
  uint64_t reader_dropped;
} room_audio_ring_stats;

size_t room_audio_shm_size(void);
room_audio_shm* room_audio_shm_init(void* memory, size_t size);
room_audio_shm* room_audio_shm_attach(void* memory, size_t size);
room_audio_ring* room_audio_shm_ring(room_audio_shm* region, int which);

uint64_t room_audio_now_ns(void);
void room_audio_shm_beat(room_audio_shm* region, uint64_t ns);
bool room_audio_shm_helper_alive(const room_audio_shm* region, uint64_t now);
void room_audio_shm_set_io(room_audio_shm* region, int which, bool in_use);
bool room_audio_shm_io(const room_audio_shm* region, int which);
void room_audio_shm_set_source(room_audio_shm* region, uint32_t source);
uint32_t room_audio_shm_source(const room_audio_shm* region);

size_t room_audio_ring_write(room_audio_ring* ring, const float* frames, size_t n);
size_t room_audio_ring_available(const room_audio_ring* ring);
void room_audio_ring_drop_buffered(room_audio_ring* ring);
void room_audio_pacer_init(room_audio_pacer* pacer, uint32_t prime, uint32_t target, uint32_t high);
size_t room_audio_ring_read(room_audio_ring* ring, room_audio_pacer* pacer, float* out, size_t n);
room_audio_ring_stats room_audio_ring_get_stats(const room_audio_ring* ring);

bool room_audio_is_team_id(const char* text);
bool room_audio_requirement_for(const char* identifier, const char* team, char* out, size_t out_size);
/* The signing team of the running program / of the code at a path. This platform has no code
 * signature to read: the program's own team is the one set at build time (none when unset), and
 * a path never reports one. */
bool room_audio_team_of_self(char* out, size_t out_size);
bool room_audio_team_of_path(const char* path, char* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* ROOM_AUDIO_SHARED_H */
