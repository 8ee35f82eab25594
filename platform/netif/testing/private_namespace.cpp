#include "platform/netif/testing/private_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace platform::netif::testing {
namespace {

constexpr const char* kMarker = "TAL_PRIVATE_NAMESPACE";

using SteadyClock = std::chrono::steady_clock;

// fork + exec with output to a pipe; the child dies with us.
pid_t spawn(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>& extraEnv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is made before the fork: the parent may have threads.
  // One entry per name, the given ones first: a shell in between would otherwise settle duplicates
  // its own way.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::none_of(extraEnv.begin(), extraEnv.end(),
                     [&](const std::string& x) { return std::string_view(x).substr(0, x.find('=')) == name; })) {
      env.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (outFd >= 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
  }
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// Collects the output until the child ends or the deadline; kills it at the deadline.
int collect(pid_t pid, int readFd, std::string* output, int timeoutSeconds) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(timeoutSeconds);
  bool open = readFd >= 0;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd p{readFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n <= 0) {
      open = false;
    } else if (output) {
      output->append(buf, static_cast<size_t>(n));
    }
  }
  if (readFd >= 0) ::close(readFd);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (SteadyClock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (output) *output += "\n[killed at the deadline]\n";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool inPrivateNamespace() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string(v) == "1";
}

int runProgram(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(argv, fds[1], {});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string sink;
  return collect(pid, fds[0], output ? output : &sink, timeoutSeconds);
}

RerunResult rerunCurrentTest(int timeoutSeconds) {
  RerunResult r;
  std::string probe;
  // The PID namespace ends every process the inner run leaves behind when it ends.
  const std::vector<std::string> unshare = {"unshare", "--net",        "--mount",     "--pid",
                                            "--fork",  "--kill-child", "--mount-proc"};
  auto probeArgs = unshare;
  probeArgs.push_back("true");
  if (runProgram(probeArgs, &probe, 10) != 0) {
    r.skipReason = "cannot make network, mount and PID namespaces here (root and unshare needed): " + probe;
    return r;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto args = unshare;
  args.push_back("/proc/self/exe");
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) args.back() = std::string(self, static_cast<size_t>(n));
  args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t pid = spawn(args, fds[1], {std::string(kMarker) + "=1"});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  r.status = collect(pid, fds[0], &r.output, timeoutSeconds);
  if (r.status == 0 && r.output.find("[  SKIPPED ]") != std::string::npos &&
      r.output.find("[  PASSED  ] 0 tests") != std::string::npos) {
    // Pass the inner skip's reason on: the test framework writes it on the line after "Skipped".
    r.skipReason = "skipped inside the private namespaces";
    if (const size_t at = r.output.find("Skipped\n"); at != std::string::npos) {
      const size_t from = at + 8;
      *r.skipReason += ": " + r.output.substr(from, r.output.find('\n', from) - from);
    }
  }
  return r;
}

bool bringUpLoopback(std::string* why) {
  std::string out;
  if (runProgram({"ip", "link", "set", "lo", "up", "multicast", "on"}, &out) != 0) {
    if (why) *why = "ip link set lo up: " + out;
    return false;
  }
  return true;
}

std::unique_ptr<PeerNamespace> PeerNamespace::make(const std::string& localName, const std::string& localAddress,
                                                   const std::string& peerName, const std::string& peerAddress,
                                                   std::string* why) {
  std::unique_ptr<PeerNamespace> p(new PeerNamespace());
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(release, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the parent may hold the release pipe's write end, or the read below never ends.
    ::close(release[1]);
    ::close(ready[0]);
    const char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char b;
    (void)!::read(release[0], &b, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  p->holder_ = pid;
  p->release_ = release[1];
  char ok = 0;
  const bool made = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  if (!made) {
    if (why) *why = "the peer namespace could not be made";
    return nullptr;
  }
  p->nsFd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string netns = "/proc/" + std::to_string(pid) + "/ns/net";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", localName, "type", "veth", "peer", "name", peerName, "netns", std::to_string(pid)},
      {"ip", "addr", "add", localAddress, "dev", localName},
      {"ip", "link", "set", localName, "up"},
      {"nsenter", "--net=" + netns, "ip", "addr", "add", peerAddress, "dev", peerName},
      {"nsenter", "--net=" + netns, "ip", "link", "set", peerName, "up"},
      {"nsenter", "--net=" + netns, "ip", "link", "set", "lo", "up"},
  };
  for (const auto& s : steps) {
    std::string out;
    if (runProgram(s, &out) != 0) {
      if (why) *why = s[0] + " " + s[1] + " " + s[2] + ": " + out;
      return nullptr;
    }
  }
  return p;
}

void PeerNamespace::runInside(const std::function<void()>& fn) const {
  std::thread([&] {
    if (::setns(nsFd_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns into the peer namespace failed";
      return;
    }
    fn();
  }).join();
}

PeerNamespace::~PeerNamespace() {
  if (nsFd_ >= 0) ::close(nsFd_);
  if (release_ >= 0) ::close(release_);
  if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
}

}  // namespace platform::netif::testing

namespace platform::netif::testing {

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = spawn(argv, fds[1], env);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_ = fds[0];
  return p;
}

bool Process::waitForOutput(const std::string& needle, int timeoutSeconds) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(timeoutSeconds);
  while (output_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    output_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool Process::running() const {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

void Process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A daemon that ignores the polite word within a few seconds is killed.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (SteadyClock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace platform::netif::testing
