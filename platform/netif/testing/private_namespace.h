#pragma once
// Tests that need a network of their own re-run themselves inside new network, mount and PID
// namespaces (`unshare`), so nothing they do leaves the machine and everything they start dies with
// them. Inside, they bring up loopback and may add a peer namespace joined by a veth pair.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::netif::testing {

// True in the re-run copy of a test.
bool inPrivateNamespace();

struct RerunResult {
  int status = -1;                        // exit status of the inner run; -1 when it timed out or did not start
  std::optional<std::string> skipReason;  // the namespaces cannot be made here, or the inner run skipped
  std::string output;
};
// Runs the current test again in new namespaces, bounded by `timeoutSeconds`.
RerunResult rerunCurrentTest(int timeoutSeconds);

// Runs a program to its end (bounded), output collected; its exit status or -1.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutSeconds = 10);
// A program running beside the test, its output on a pipe; stopped (SIGTERM, then SIGKILL) when
// destroyed, and killed with the test process in any case.
class Process {
 public:
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Reads its output until `needle` shows up; false at the deadline or the end of its output.
  bool waitForOutput(const std::string& needle, int timeoutSeconds);
  const std::string& output() const { return output_; }
  bool running() const;
  void stop();
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Loopback up, with multicast (for mDNS on it).
bool bringUpLoopback(std::string* why);

// A second network namespace held by a child process, joined to this one by a veth pair.
class PeerNamespace {
 public:
  // `localName`/`peerName`: the two ends; addresses as "a.b.c.d/len". Nothing when it cannot be made.
  static std::unique_ptr<PeerNamespace> make(const std::string& localName, const std::string& localAddress,
                                             const std::string& peerName, const std::string& peerAddress,
                                             std::string* why);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // Runs fn on a thread that has entered the peer namespace; sockets it makes stay there.
  void runInside(const std::function<void()>& fn) const;
  int nsFd() const { return nsFd_; }

 private:
  PeerNamespace() = default;
  pid_t holder_ = -1;
  int release_ = -1;
  int nsFd_ = -1;
};

}  // namespace platform::netif::testing

// The first line of a test body that needs its own network: outside, re-runs the test in private
// namespaces and reports its outcome; inside, falls through to the body.
#define TAL_IN_PRIVATE_NAMESPACE(timeoutSeconds)                                           \
  do {                                                                                     \
    if (!::platform::netif::testing::inPrivateNamespace()) {                               \
      const auto tal_rerun = ::platform::netif::testing::rerunCurrentTest(timeoutSeconds); \
      if (tal_rerun.skipReason) GTEST_SKIP() << *tal_rerun.skipReason;                     \
      EXPECT_EQ(tal_rerun.status, 0) << "inner run:\n" << tal_rerun.output;                \
      EXPECT_NE(tal_rerun.output.find("[  PASSED  ] 1 test."), std::string::npos)          \
          << "the inner run did not run the test:\n"                                       \
          << tal_rerun.output;                                                             \
      return;                                                                              \
    }                                                                                      \
  } while (false)
