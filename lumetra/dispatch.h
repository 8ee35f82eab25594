#pragma once
// The program's entry: reads the subcommand word, runs that subcommand with the arguments after
// it, and turns its outcome into the exit status (0, 1, or 64 for a usage error).

#include <functional>
#include <string_view>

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

// Writes the message and a line feed to standard error in one write and exits 64. For usage
// errors found away from the dispatcher's own path (any thread).
[[noreturn]] void die(std::string_view message);

}  // namespace tal::lumetra
