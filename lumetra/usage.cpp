#include "lumetra/usage.h"

namespace tal::lumetra {

// Printed exactly as it stands; the printing call adds the final line feed.
const std::string_view kUsage =
    "usage:\n"
    "  lumetra targets                                               list capturable windows + displays (id, app, title, points, scale)\n"
    "  lumetra capture (--window <id> | --area <displayID>:<x>,<y>,<w>,<h>) --out <dir> [--seconds N] [--fps N] [--no-pointer]\n"
    "                                                                record a window (or a rectangle of a display) to native-res video\n"
    "                                                                + take.json + frames.jsonl, with pointer, accessibility and focus\n"
    "                                                                layers under layers/ (`capture --help` for every flag)\n"
    "  lumetra pointer --window <id> --out <dir> [--seconds N]       pointer, accessibility and focus layers only (no video)\n"
    "  lumetra permission [--json] [--request [<grant>]]             report Screen Recording + Accessibility TCC (optionally prompt;\n"
    "                                                                <grant> limits it to screen_recording|accessibility|microphone)\n"
    "  lumetra pick --json [--exclude-bundle <id>]…                   the macOS window picker; prints the chosen window as JSON\n"
    "  lumetra mux --take <dir> --out <file.mov>                       join a take's video segments + narration into one file (passthrough)\n"
    "  lumetra permissions [--input-monitoring] [--camera]          read only, never prompts: {\"inputMonitoring\",\"camera\"} states\n"
    "  lumetra permissions --request-input-monitoring                asks for Input Monitoring (from the app's \"Turn on\" click only),\n"
    "                                                                then prints its state\n"
    "  lumetra ax-occlusion-probe --pid <pid> --x <x> --y <y>       spike: does the app-scoped AX hit-test see through another\n"
    "                                                                process's window over that point? (needs Accessibility)\n"
    "  lumetra devices --cameras                                     the cameras --camera can record: {\"cameras\":[{\"unique_id\",\"name\",\"kind\",\"default\"}]}\n"
    "                                                                (lists only: never opens a camera, never asks for access)\n"
    "  lumetra frontmost --json                                      the app that has the keyboard now: {\"pid\",\"bundle_id\",\"name\"}\n"
    "  lumetra activate --pid <pid> [--from-pid <pid>]               give the keyboard back to that app: {\"activated\"}\n"
    "  lumetra ocr --file <image> --json                             the words in an image, read with Vision: {\"text\"}";

}  // namespace tal::lumetra
