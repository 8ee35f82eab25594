#include "room-audio/shared/signing_team.h"

// Alone in its file, so that a test build of a program may link its own copy, made with a team,
// in place of this one.
#ifndef TAL_SIGNING_TEAM_ID
#define TAL_SIGNING_TEAM_ID ""
#endif

namespace room_audio {

std::string_view buildSigningTeam() {
  return TAL_SIGNING_TEAM_ID;
}

}  // namespace room_audio
