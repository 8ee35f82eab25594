#include "pontiq/app/entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/signals.h"
#include "base/standard_fds.h"
#include "platform/x11/x11_support.h"
#include "pontiq/app/helper_app.h"
#include "pontiq/app/library.h"
#include "pontiq/app/live_room_audio.h"
#include "pontiq/core/options.h"
#include "pontiq/media/audio/self_mute.h"
#include "pontiq/media/audio/system_audio_hardware.h"

namespace {

using namespace ::pontiq;

void writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Gives back what the marker names, on the machine's sound server.
bool restoreOnSoundServer(const std::string& path, const std::function<void(std::string_view)>& log) {
  // Nothing to give back: no need to wait for a sound server.
  if (!media::MarkerStore(path).exists()) return false;
  const auto hardware = media::makeSoundServerAudioHardware(log);
  return media::SelfMute::restoreFromMarker(path, *hardware, log, tal::base::SystemClock::instance().wallNanos());
}

}  // namespace

int pontiq::app::helperMain(int argc, char** argv) {
  // Before anything opens a descriptor, so none of them lands on 0, 1 or 2.
  tal::base::openStandardDescriptors();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const core::ArgumentsParse parsed = core::parseArguments(args);
  if (std::holds_alternative<core::arguments::Version>(parsed)) {
    writeAll(1, app::kVersionLine + "\n");
    return 0;
  }
  if (std::holds_alternative<core::arguments::Help>(parsed)) {
    writeAll(1, std::string(core::usageText) + "\n");
    return 0;
  }
  if (const auto* usage = std::get_if<core::arguments::Usage>(&parsed)) {
    writeAll(2, "talvane-pontiq: " + usage->message + "\n" + std::string(core::usageText) + "\n");
    return 64;
  }
  const core::HelperOptions options = std::get<core::arguments::Run>(parsed).options;
  if (options.restoreAudio) {
    // The signals stay unblocked here: a restore stuck in a sound-server call still ends on them.
    const int status = app::restoreAudioOnce(options.audioMarker, options.conformance, 1, restoreOnSoundServer);
    std::fflush(nullptr);
    ::_exit(status);
  }
  if (!options.conformance && !tlpq_shim_has_library()) {
    writeAll(2,
             "talvane-pontiq: built without the Pontiq library (the empty stub was linked).\n"
             "Build it, then rebuild: cmake -S <talvane-room checkout> -B build && "
             "cmake --build build --target talpontiq_ffi\n");
    return 70;
  }
  // Blocked before any thread starts, so every thread inherits the mask and the main thread can
  // read them through signalfd.
  tal::base::blockSignals({SIGTERM, SIGINT, SIGHUP});
  // An X server that goes away ends the presentation that used it, not the helper (Xlib's default).
  platform::x11::keepRunningWhenServersGo();
  // Lives until the process exits; never destroyed, so no destructor races the other threads.
  app::HelperEnvironment env;
  env.makeRoomAudio = app::makeLiveRoomAudioEngine;  // the helper makes none in conformance mode
  auto* helper = new app::HelperApp(options, std::move(env));
  helper->run();
}
