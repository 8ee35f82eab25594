#pragma once
// Runs work in a child process under a file-size limit (RLIMIT_FSIZE), whose signal is ignored as
// the recording programs ignore it: a write past the limit fails with EFBIG, as one on a full disk
// fails with ENOSPC.

#include <cstdint>
#include <functional>

namespace platform::media::testing {

// The child's exit status from `work` (its return value), 128 + a signal that ended it, or -1 when it
// still ran after two minutes (it is then killed).
int runUnderFileSizeLimit(uint64_t limitBytes, const std::function<int()>& work);

}  // namespace platform::media::testing
