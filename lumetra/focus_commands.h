#pragma once
// The frontmost, activate and ocr subcommands: one line of JSON each on standard output.

#include "lumetra/command.h"

namespace tal::lumetra {

struct FrontmostCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct ActivateCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct OcrCommand {
  static Outcome run(Arguments rest, Services& services);
};

}  // namespace tal::lumetra
