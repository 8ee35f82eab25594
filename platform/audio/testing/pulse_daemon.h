#pragma once
// A private PulseAudio server for tests of the sound-server backend: its own runtime folder, HOME
// and anonymous socket, two null sinks (an output, and a feed whose monitor a remapped source turns
// into a microphone the test can speak into). Every process started here is killed with the fixture.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio::testing {

class PulseDaemon {
 public:
  // Sink and source names the daemon starts with.
  static constexpr const char* kOutputSink = "tal_test_out";
  static constexpr const char* kFeedSink = "tal_test_feed";
  static constexpr const char* kMicrophone = "tal_test_mic";

  // Nothing when the daemon cannot start within 15 s; `why` then says what failed.
  static std::unique_ptr<PulseDaemon> start(std::string* why = nullptr);
  // Whether a `pulseaudio` program can be found at all.
  static bool available();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The server address for clients ("unix:<socket>").
  const std::string& server() const { return server_; }
  const std::string& directory() const { return dir_; }
  pid_t daemonPid() const { return daemon_; }

  // Kills the daemon with SIGKILL and waits for it.
  void killDaemon();
  // Stops the daemon with SIGSTOP (a server that froze) and lets it go on with SIGCONT.
  void freezeDaemon();
  void thawDaemon();
  // Starts a new daemon on the same socket; false when it does not answer in time.
  bool restartDaemon();

  // Adds a stereo float 48 kHz null sink `name` that never rewinds, for a test that compares what
  // its monitor recorded frame by frame with what was played: a rewinding sink's monitor loses what
  // a rewind takes back (as when a player's stream comes out of an underrun). False when refused.
  bool addSinkWithoutRewinds(const std::string& name);

  // Runs a client tool (pactl, paplay, ...) against this server, bounded to `timeoutSeconds`.
  // Answers its stdout, or nothing when it failed or ran out of time.
  std::optional<std::string> run(const std::vector<std::string>& argv, int timeoutSeconds = 10) const;
  // Starts a client tool against this server (stdout to `stdoutPath`, /dev/null by default);
  // killed with the fixture.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath = "/dev/null");
  // SIGTERM (or `signal`), then waits for it.
  void stop(pid_t pid, int signal = 15);

  // The sink each playing client process plays to, by name, as pactl reports it.
  std::map<pid_t, std::string> playerSinks() const;

  // The last half second of a second's recording of the output sink's mix (mono float, 48 kHz), as
  // parec hears it; shorter when the recorder got less within 10 s.
  std::vector<float> recordOutputMix();

  // Writes a mono 16-bit 48 kHz WAV of a sine at `hz` lasting `seconds` into the fixture's folder.
  std::string writeToneWav(const std::string& name, double hz, double seconds, double amplitude = 0.5) const;

 private:
  PulseDaemon() = default;
  bool launch(std::string* why);
  std::vector<std::string> clientEnvironment() const;

  std::string dir_;
  std::string server_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
  int recordings_ = 0;
};

// Parses `pactl list short <what>` output: the first column of every line.
std::vector<std::string> firstColumn(const std::string& text);

}  // namespace platform::audio::testing
