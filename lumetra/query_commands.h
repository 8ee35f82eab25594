#pragma once
// The listing and diagnostic subcommands: targets (what capture can record), pick (the user chooses a
// window), mux (a take joined into one movie), devices (the cameras
// capture can record) and ax-occlusion-probe (does an application-scoped hit test see through a
// covering window).

#include "lumetra/command.h"

namespace tal::lumetra {

struct TargetsCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct PickCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct MuxCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct DevicesCommand {
  static Outcome run(Arguments rest, Services& services);
};
struct AXOcclusionProbeCommand {
  static Outcome run(Arguments rest, Services& services);
};

}  // namespace tal::lumetra
