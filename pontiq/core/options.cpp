#include "pontiq/core/options.h"

#include <set>

namespace pontiq::core {

const std::string_view usageText =
    "usage: talvane-pontiq [--key-file <path>] [--audio-marker <path>] [--conformance]\n"
    "       talvane-pontiq --restore-audio --audio-marker <path>\n"
    "\n"
    "  --key-file <path>      the client key (Secure Enclave, or a software key where there is none)\n"
    "  --audio-marker <path>  the mic/speaker restore marker\n"
    "  --restore-audio        one-shot: give back what the marker names, delete it, exit 0\n"
    "  --conformance          deterministic mode for conformance/harness (no LAN, no devices)";

ArgumentsParse parseArguments(const std::vector<std::string>& args) {
  HelperOptions o;
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") return arguments::Version{};
    if (a == "--help" || a == "-h") return arguments::Help{};
    if (a != "--key-file" && a != "--audio-marker" && a != "--restore-audio" && a != "--conformance") {
      return arguments::Usage{"unknown argument"};
    }
    if (!seen.insert(a).second) return arguments::Usage{"repeated " + a};
    if (a == "--key-file" || a == "--audio-marker") {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return arguments::Usage{a + " needs a path"};
      }
      (a == "--key-file" ? o.keyFile : o.audioMarker) = args[++i];
    } else if (a == "--restore-audio") {
      o.restoreAudio = true;
    } else {
      o.conformance = true;
    }
  }
  if (o.restoreAudio && !o.audioMarker) return arguments::Usage{"--restore-audio needs --audio-marker"};
  return arguments::Run{o};
}

}  // namespace pontiq::core
