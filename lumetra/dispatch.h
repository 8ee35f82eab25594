#pragma once
// The program's entry: reads the subcommand word, runs that subcommand with the arguments after
// it, and turns its outcome into the exit status (0, 1, or 64 for a usage error).

#include <functional>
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
// write never changes the outcome.
class StandardIo final : public Io {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
};

// What every build of the program does first: standard descriptors kept open, SIGPIPE turned into a
// failed write, and for a recording subcommand SIGINT and SIGTERM held back before any thread exists,
// so that no thread the desktop's libraries start takes them with their default effect. Returns the
// arguments without the program path.
std::vector<std::string> prepareProcess(int argc, char** argv);

// Writes the message and a line feed to standard error in one write and exits 64. For usage
// errors found away from the dispatcher's own path (any thread).
[[noreturn]] void die(std::string_view message);

}  // namespace tal::lumetra
