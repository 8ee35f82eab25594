#include "base/testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

extern char** environ;

namespace tal::base::testing {

namespace {

int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args, const Options& options) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.noInput) {
    posix_spawn_file_actions_addclose(&fa, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, options.fd3, 3);
  // A name given in options.env is left out of this process's entries: one entry per name, which a
  // shell in between would otherwise settle its own way.
  std::set<std::string> given;
  for (const auto& e : options.env) given.insert(e.substr(0, e.find('=')));
  std::vector<std::string> envText(options.env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.unset.contains(name) && !given.contains(name)) envText.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // An ignored signal survives exec: the shell ignores them, then becomes the program.
  std::string program = binary;
  std::vector<std::string> words;
  if (!options.ignored.empty()) {
    std::string trap = "trap ''";
    for (const int s : options.ignored) trap += " " + std::to_string(s);
    program = "/bin/sh";
    words = {"-c", trap + "; exec \"$0\" \"$@\"", binary};
  }
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "could not start " << binary;
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  closeInput();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeOutput();
  closeError();
}

bool ChildProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::closeOutput() {
  closeFd(out_);
}

void ChildProcess::closeError() {
  closeFd(err_);
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::waitExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0 || reaped_) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return -1;
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  ::close(pidfd);
  if (ready <= 0) return -1;
  return reap();
}

ChildProcess::Finished ChildProcess::readToEnd(std::chrono::milliseconds bound,
                                               const std::function<void(const std::string&)>& onErr) {
  Finished r;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = (out_ >= 0) + (err_ >= 0);
  if (out_ < 0) fds[0].fd = -1;
  if (err_ < 0) fds[1].fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        i == 0 ? closeOutput() : closeError();
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        if (i == 1 && onErr) onErr(r.err);
      }
    }
  }
  if (open > 0) {
    signal(SIGKILL);
    reap();
    return r;
  }
  r.status = reap();
  return r;
}

int ChildProcess::reap() {
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return exitStatus(status);
}

}  // namespace tal::base::testing
