#include "tools/main-job/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "pontiq/core/frames.h"

extern char** environ;

namespace tal::mainjob {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<Child> Child::spawn(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::string& errPath) {
  // A child that has gone must fail our next write, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const auto& s : env) vars[s.substr(0, s.find('='))] = s;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Its own process group, so that a signal to the test reaches it only through us.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  child->in_ = in[1];
  child->out_ = out[0];
  return child;
}

Child::~Child() {
  closeInput();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

bool Child::write(const std::string& line) {
  if (in_ < 0) return false;
  const std::string s = line + "\n";
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(in_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::pump(int ms, const std::function<void(std::string_view)>& sink) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  const int r = ::poll(&p, 1, ms);
  if (r <= 0) return true;
  char buf[65536];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  sink(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

std::optional<int> Child::waitExit(int ms) {
  if (reaped_) return std::nullopt;
  const int64_t end = nowMs() + ms;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (nowMs() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
  return std::nullopt;
}

void LineSource::take(std::string_view bytes) {
  partial_.append(bytes);
  size_t nl;
  while ((nl = partial_.find('\n')) != std::string::npos) {
    addLine(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
}

void LineSource::addLine(std::string line) {
  if (echo_) echo_(line);
  lines_.push_back(std::move(line));
}

bool LineSource::pumpOnce(int ms) {
  if (ended_) return false;
  if (!child_->pump(ms, [this](std::string_view b) { take(b); })) ended_ = true;
  return !ended_;
}

std::optional<std::string> LineSource::waitFor(const std::string& needle, int ms) {
  const int64_t end = nowMs() + ms;
  for (;;) {
    for (; cursor_ < lines_.size(); ++cursor_) {
      if (lines_[cursor_].find(needle) != std::string::npos) return lines_[cursor_++];
    }
    const int64_t left = end - nowMs();
    if (left <= 0 || ended_) return std::nullopt;
    pumpOnce(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

void LineSource::pumpFor(int ms) {
  const int64_t end = nowMs() + ms;
  for (int64_t left; (left = end - nowMs()) > 0 && !ended_;) pumpOnce(static_cast<int>(left));
}

void HelperProcess::take(std::string_view bytes) {
  if (asText_) return LineSource::take(bytes);
  reader_.feed(bytes);
  while (auto f = reader_.next()) {
    const char* tag = f->type == static_cast<uint8_t>(pontiq::core::FrameType::event) ? "E"
                      : f->type == static_cast<uint8_t>(pontiq::core::FrameType::log) ? "L"
                                                                                      : "?";
    addLine(std::string(tag) + " " + f->payload);
  }
}

bool BoxProcess::started(int ms) {
  if (!waitFor("ready", ms)) return false;
  for (const auto& l : lines()) {
    if (l.rfind("url http://", 0) == 0) address_ = l.substr(11);
    if (l.rfind("code ", 0) == 0) code_ = l.substr(5);
  }
  return !address_.empty() && !code_.empty();
}

std::optional<std::string> BoxProcess::ask(const std::string& command, int ms) {
  skipAll();
  if (!child().write(command)) return std::nullopt;
  const int64_t end = nowMs() + ms;
  for (;;) {
    for (; cursor() < lines().size(); advance()) {
      const auto& l = lines()[cursor()];
      if (l.rfind("box ", 0) != 0) {
        std::string answer = l;
        advance();
        return answer;
      }
    }
    const int64_t left = end - nowMs();
    if (left <= 0 || ended()) return std::nullopt;
    pumpOnce(static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

TempDir::TempDir() {
  char dir[] = "/tmp/tal-main-job-XXXXXX";
  if (::mkdtemp(dir) != nullptr) path_ = dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string linkCommand(const std::string& address, const std::string& code) {
  return R"({"cmd":"room_link","address":")" + address + R"(","code":")" + code +
         R"(","scopes":["mic","speaker","screen-to-tv"]})";
}

}  // namespace tal::mainjob
