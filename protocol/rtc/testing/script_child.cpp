#include "protocol/rtc/testing/script_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/rtc/testing/loopback.h"

extern char** environ;

namespace talpontiq::rtc::testing {

ScriptChild::ScriptChild(const std::string& script) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

ScriptChild::~ScriptChild() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(100'000);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void ScriptChild::send(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<nlohmann::json> ScriptChild::latest(const std::string& key) {
  char buf[65536];
  for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    auto j = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
    pending_.erase(0, nl + 1);
    if (!j.is_object()) continue;
    for (auto it = j.begin(); it != j.end(); ++it) last_[it.key()] = j;
  }
  if (auto skip = last_.find("skip"); skip != last_.end()) return skip->second;
  if (auto it = last_.find(key); it != last_.end()) return it->second;
  return std::nullopt;
}

std::optional<nlohmann::json> ScriptChild::wait_for(const std::string& key, Instant within) {
  const Instant until = monotonicNow() + within;
  while (monotonicNow() < until) {
    if (auto j = latest(key)) return j;
    pollfd p{out_, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return std::nullopt;
}

}  // namespace talpontiq::rtc::testing
