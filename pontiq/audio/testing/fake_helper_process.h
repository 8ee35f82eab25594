#pragma once
// The fake room-audio helper as a child process, talked to over its stdin and stdout, for tests
// that attach over a real socket. Needs TAL_FAKE_ROOM_AUDIO_HELPER (the program's path).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace pontiq::audio::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

inline const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
    "\"com.talvane.desktop.room-audio\"";

inline std::string helperPath() {
  char resolved[PATH_MAX];
  return realpath(TAL_FAKE_ROOM_AUDIO_HELPER, resolved) != nullptr ? resolved : TAL_FAKE_ROOM_AUDIO_HELPER;
}

// One fake helper process, talked to over its stdin and stdout; killed and reaped when done.
class FakeHelper {
 public:
  FakeHelper(const std::string& socket, const std::string& mode, const std::string& micOut) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = helperPath();
    std::vector<std::string> args{exe, "--socket", socket, "--reply", mode, "--mic-out", micOut, "--max-seconds", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = out[0];
    const std::string ready = line();
    if (ready.rfind("ready ", 0) == 0) name_ = ready.substr(6);
  }
  ~FakeHelper() {
    kill();
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  bool started() const { return pid_ > 0 && !name_.empty(); }
  // The prefix of the memory files it makes.
  const std::string& name() const { return name_; }

  std::string command(const std::string& text) {
    const std::string withNewline = text + "\n";
    if (write(toHelper_, withNewline.data(), withNewline.size()) != static_cast<ssize_t>(withNewline.size())) {
      return "";
    }
    return line();
  }

  // Ends it as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // One line of its output, waiting at most kWait.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{fromHelper_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(fromHelper_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::string buffer_;
  std::string name_;
};

}  // namespace pontiq::audio::testing
