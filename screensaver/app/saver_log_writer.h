#pragma once
// The saver's log lines through GLib's structured logging: to the journal when standard error is
// connected to it, else one plain line each on standard error.

namespace tal::screensaver::app {

void installSaverLogWriter();

}  // namespace tal::screensaver::app
