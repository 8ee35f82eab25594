/* Compiles the public header as C. */
#include "room-audio/shared/room_audio_shared.h"

_Static_assert(sizeof(room_audio_shm) == ROOM_AUDIO_SHM_SIZE, "region size");
_Static_assert(sizeof(room_audio_ring) == 0x8100, "ring size");
