#pragma once
// Crash-safe file replacement: write a temporary file beside the target, flush it, rename it
// over the target in one step, then flush the directory so the rename itself survives a crash.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tal::base {

enum class AtomicFileError {
  createTemporary,  // the temporary file could not be created
  write,            // writing or closing the temporary file failed
  rename,           // the temporary file could not replace the target
  syncDirectory,    // the directory could not be flushed after the rename
  flush,            // the temporary file could not be flushed
  openDirectory,    // the directory could not be opened to flush it
};

struct AtomicFileFailure {
  AtomicFileError error;
  int errnoValue = 0;
};

std::string_view describe(AtomicFileError e);
std::ostream& operator<<(std::ostream& os, AtomicFileError e);

struct AtomicFileOptions {
  mode_t mode = 0644;
  // Some files deliberately skip the directory flush (a header rewritten often, where losing the
  // rename on a crash only loses the newest version).
  bool syncDirectory = true;
  // The temporary name is `<path>.tmp-<pid>` (a name other tools may know), and a stale file or link
  // of that name is removed first; it is never followed.
  bool pidTemporaryName = false;
  // A temporary path of the caller's own (beside the target), handled as the pid name is.
  std::string temporaryPath = {};
};

// Replaces `path` with `bytes`. On failure the target is left as it was and the temporary file is
// removed. The temporary name is `<name>.tmp-<pid>-<counter>` in the same directory unless the options
// ask for the pid alone.
std::expected<void, AtomicFileFailure> writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                                           const AtomicFileOptions& options = {});
std::expected<void, AtomicFileFailure> writeFileAtomically(const std::string& path, std::string_view text,
                                                           const AtomicFileOptions& options = {});

}  // namespace tal::base
