#pragma once
// The sidecar's display-watch mode: only display sleep and wake, as event frames. No signal is
// caught, no log frame written, no command read: standard input is drained, and its end ends the
// program with status 0.

namespace sidecar::app {

[[noreturn]] void runDisplayWatch();

}  // namespace sidecar::app
