#pragma once

namespace platform::video {

// Whether this processor (and the system, which must save the wide registers) runs the AVX2 rows that
// also convert half floats (F16C). Asked once, then remembered.
bool haveAvx2F16c();

}  // namespace platform::video
