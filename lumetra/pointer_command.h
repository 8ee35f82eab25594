#pragma once
// The pointer subcommand: records the pointer-and-accessibility side channel alone, without video,
// for one window and a fixed time (or until SIGINT, SIGTERM or SIGHUP, or until the window server
// goes), then writes take.json and pointer-stats.json into the output directory and prints the
// statistics.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumetra/command.h"
#include "screen/capture/side_channel.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::lumetra {

struct PointerCommand {
  struct Options {
    std::optional<uint32_t> window;
    std::optional<std::string> out;
    double seconds = 15;
    bool census = false;
    std::string conversation = "cnv_unbound";
    std::optional<std::string> recording;
    bool operator==(const Options&) const = default;
  };
  // The options, or the message after "pointer: ".
  static std::expected<Options, std::string> parse(Arguments rest);

  // The error value of a usage or lookup failure: domain "lumetra", code 64, "pointer: " and the
  // message, in the diagnostic form every thrown error is printed in.
  static std::string usageError(std::string_view message);

  // Makes the sampler for a run; the program's is the live one over the X desktop.
  using MakeSampler = std::function<std::shared_ptr<screen::PointerAXSampler>(screen::PointerAXSampler::Options)>;
  // `ownsSignals`: SIGINT, SIGTERM and SIGHUP are the process's to take over (the program blocks them
  // before it starts any thread); they stop the recording and are ignored once it ended. A test
  // running the command inside its own process leaves them alone.
  static Outcome run(Arguments rest, Services& services, const MakeSampler& makeSampler = nullptr,
                     bool ownsSignals = true);
};

}  // namespace tal::lumetra
