// tal-test-box [--http] [--code DIGITS] [--snapshot FILE] [--no-tone]
//
// Starts a test box on 127.0.0.1 and prints, one per line, "url <base url>", "pin <hex>" (https only),
// "code <pairing code>" and "fingerprint <authority fingerprint>", then "ready". It then reads commands
// from standard input, one per line, and answers each with "ok" (or "error <why>"):
//   room <rec> <mic> <audio> <screen> [countdown]   e.g. "room countdown muted ok on-tv 5"
//   offer <id> <seconds>      withdraw <id>          replace
//   video-keyframe            close <reason>         (released, revoked, expired, superseded)
//   malformed                 reading on|off         supersede on|off
//   flood pings|slow|continuations|off   a hostile box on the signalling connections (plain http only)
//   seen                      prints "seen sessions=N live=N screen=N speaker=N leave=N closed=N present=N
//                             unpresent=N" (Present messages that asked to show the guest, and to stop)
//   picture                   prints what was decoded of the screen it was shown (see BoxWatch)
//   snapshot FILE             writes the last decoded picture as PNG
//   changes SINCE             prints "changes" and, for each decoded picture whose content changed after
//                             the CLOCK_MONOTONIC nanoseconds SINCE, " TIME:MEAN:SPREAD" (its decoding time
//                             and the luma of a block an eighth across and down: mean, largest - smallest)
//   quit                      (also at the end of input)
// While running it prints "box t=..." once a second when something happened, plays a tone to every live
// session as room audio, and at the end writes the --snapshot file and prints "snapshot FILE".

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "protocol/client/testing/test_box.h"
#include "tools/test-box/box_watch.h"

namespace {

using talpontiq::client::testing::TestBox;
namespace m = talpontiq::core::messages;
using talpontiq::core::session::CloseReason;

template <typename W>
std::optional<W> word(const std::string& s) {
  return W::from_wire(s);
}

std::string run(TestBox& box, tal::testbox::BoxWatch& watch, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "room") {
    std::string rec, mic, audio, screen;
    in >> rec >> mic >> audio >> screen;
    auto r = word<m::RecState>(rec);
    auto mi = word<m::MicState>(mic);
    auto a = word<m::AudioState>(audio);
    auto s = word<m::ScreenState>(screen);
    if (!r || !mi || !a || !s) return "error room needs rec, mic, audio and screen words";
    std::optional<uint32_t> countdown;
    if (uint32_t c = 0; in >> c) countdown = c;
    box.send_room_state(m::RoomState{*r, *mi, *a, *s, countdown});
  } else if (cmd == "offer") {
    uint64_t id = 0, seconds = 0;
    if (!(in >> id >> seconds)) return "error offer needs an id and seconds";
    box.offer_room(id, seconds);
  } else if (cmd == "withdraw") {
    uint64_t id = 0;
    if (!(in >> id)) return "error withdraw needs an id";
    box.withdraw_offer(id);
  } else if (cmd == "replace") {
    box.replace_present();
  } else if (cmd == "video-keyframe") {
    box.send_video({0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88}, true);
  } else if (cmd == "close") {
    std::string why;
    in >> why;
    if (why == "released") {
      box.close_sessions(CloseReason::Released);
    } else if (why == "revoked") {
      box.close_sessions(CloseReason::Revoked);
    } else if (why == "expired") {
      box.close_sessions(CloseReason::Expired);
    } else if (why == "superseded") {
      box.close_sessions(CloseReason::Superseded);
    } else {
      return "error close needs released, revoked, expired or superseded";
    }
  } else if (cmd == "flood") {
    std::string kind;
    in >> kind;
    if (kind == "pings") {
      box.flood(TestBox::Flood::Pings);
    } else if (kind == "slow") {
      box.flood(TestBox::Flood::SlowPings);
    } else if (kind == "continuations") {
      box.flood(TestBox::Flood::EmptyContinuations);
    } else if (kind == "off") {
      box.flood(TestBox::Flood::None);
    } else {
      return "error flood needs pings, slow, continuations or off";
    }
  } else if (cmd == "malformed") {
    box.send_raw_signal("{\"t\":");
  } else if (cmd == "reading" || cmd == "supersede") {
    std::string on;
    in >> on;
    if (on != "on" && on != "off") return "error " + cmd + " needs on or off";
    if (cmd == "reading") {
      box.set_reading(on == "on");
    } else {
      box.set_supersede_on_accept(on == "on");
    }
  } else if (cmd == "seen") {
    const TestBox::Seen s = box.seen();
    return fmt::format("seen sessions={} live={} screen={} speaker={} leave={} closed={} present={} unpresent={}",
                       s.sessions, s.live, s.screen_count, s.speaker_count, s.leaves, s.closed.size(), s.presents_on,
                       s.presents_off);
  } else if (cmd == "picture") {
    return watch.pictureLine();
  } else if (cmd == "changes") {
    uint64_t since = 0;
    if (!(in >> since)) return "error changes needs a time";
    std::string out = "changes";
    for (const auto& c : watch.decoder().changesSince(since)) {
      out += fmt::format(" {}:{}:{}", c.monotonicNanos, c.probeMean, c.probeSpread);
    }
    return out;
  } else if (cmd == "snapshot") {
    std::string path, why;
    if (!(in >> path)) return "error snapshot needs a file";
    if (!watch.decoder().writePng(path, why)) return "error " + why;
  } else {
    return "error unknown command " + cmd;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  TestBox::Config config;
  // A helper that leaves and links again, as a person does, meets a box that ended the last hold.
  config.release_on_leave = true;
  std::string snapshot;
  bool tone = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--http") {
      config.tls = false;
    } else if (a == "--code" && i + 1 < argc) {
      config.code = argv[++i];
    } else if (a == "--snapshot" && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (a == "--no-tone") {
      tone = false;
    } else {
      std::fprintf(stderr, "usage: tal-test-box [--http] [--code DIGITS] [--snapshot FILE] [--no-tone]\n");
      return 2;
    }
  }
  tal::testbox::BoxWatch watch;
  config.on_event = [&watch](const talpontiq::session::types::SessionEvent& e) { watch.onEvent(e); };
  TestBox box(config);
  watch.start(box, tone);
  std::cout << "url " << box.server().base_url() << "\n";
  if (config.tls) std::cout << "pin " << box.server().pin_text() << "\n";
  std::cout << "code " << config.code << "\n";
  std::cout << "fingerprint " << box.authority_fingerprint().text() << "\n";
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "quit") break;
    tal::testbox::say(run(box, watch, line));
  }
  watch.stop();
  if (!snapshot.empty()) {
    std::string why;
    if (!watch.decoder().writePng(snapshot, why)) {
      tal::testbox::say("snapshot-failed " + why);
      return 1;
    }
    tal::testbox::say("snapshot " + snapshot);
  }
  return 0;
}
