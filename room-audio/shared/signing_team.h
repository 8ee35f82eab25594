#pragma once
// The signing team this build answers for itself. This platform has no code signature to read the
// team from, so it is a build setting; unset (or not a team identifier), the program has none.

#include <cstddef>
#include <string_view>

namespace room_audio {

// Copies `configured` into `out` (at least 11 bytes) when it is a team identifier; otherwise
// empties `out` and answers false.
bool copySigningTeam(std::string_view configured, char* out, size_t outSize);

// The team set at build time (may be empty).
std::string_view buildSigningTeam();

}  // namespace room_audio
