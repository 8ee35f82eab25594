#pragma once
// The program's entry: reads the subcommand word, runs that subcommand with the arguments after
// it, and turns its outcome into the exit status (0, 1, or 64 for a usage error).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/main_queue.h"
#include "lumetra/command.h"

namespace tal::lumetra {

// `args` is the command line without the program path. Called on the thread that serves `main`,
// which it serves until the subcommand, run on a thread of its own, has ended. Returns the exit
// status.
int dispatch(Arguments args, Services& services, base::MainQueue& main = base::MainQueue::main());

// Runs one subcommand's entry on a thread of its own while the calling thread serves `main`; its
// outcome as the exit status (a usage error's message or "lumetra: " and the error's description
// on standard error).
int runSubcommand(const std::function<Outcome()>& entry, Io& io, base::MainQueue& main);

// Standard output and standard error, each text in as few writes as the descriptor takes; a failed
// write never changes the outcome. A write waits for its reader as long as it takes until the
// process begins to end; from then on a descriptor that takes nothing for `grace` is given up, and
// later texts go to it only as far as it takes them at once.
class StandardIo final : public Io {
 public:
  explicit StandardIo(int outFd = 1, int errFd = 2, std::chrono::milliseconds grace = std::chrono::seconds(1));
  ~StandardIo() override;
  StandardIo(const StandardIo&) = delete;
  StandardIo& operator=(const StandardIo&) = delete;

  void out(std::string_view text) override;
  void err(std::string_view text) override;
  void stopWaitingForReaders() override;
  void stopWaitingAtHangUp(int input) override;

 private:
  struct Stream {
    explicit Stream(int descriptor) : fd(descriptor) {}
    const int fd;
    std::mutex mu;  // one text at a time, so that lines from several threads stay whole
    bool stalled = false;
  };
  void write(Stream& stream, std::string_view text);

  Stream out_;
  Stream err_;
  const std::chrono::milliseconds grace_;
  const int stopFd_;  // readable once the process began to end
  std::atomic<bool> stopping_{false};
  std::atomic<int> input_{-1};
};

// What every build of the program does first: standard descriptors kept open, SIGPIPE turned into a
// failed write, and for a recording subcommand and mux SIGINT, SIGTERM and SIGHUP held back before any thread
// exists, so that no thread the desktop's libraries start takes them with their default effect (one inherited
// as ignored, as under nohup, stays ignored). Returns the arguments without the program path.
std::vector<std::string> prepareProcess(int argc, char** argv);

// Writes the message and a line feed to standard error in one write and exits 64. For usage
// errors found away from the dispatcher's own path (any thread).
[[noreturn]] void die(std::string_view message);

}  // namespace tal::lumetra
