#pragma once
// The program's entry: reads the subcommand word, runs that subcommand with the arguments after
// it, and turns its outcome into the exit status (0, 1, or 64 for a usage error).

#include <string_view>

#include "lumetra/command.h"

namespace tal::lumetra {

// `args` is the command line without the program path. Returns the exit status.
int dispatch(Arguments args, Services& services);

// Writes the message and a line feed to standard error in one write and exits 64. For usage
// errors found away from the dispatcher's own path (any thread).
[[noreturn]] void die(std::string_view message);

}  // namespace tal::lumetra
