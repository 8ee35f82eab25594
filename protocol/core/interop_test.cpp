// Cross-checks our encodings with independent implementations run by Debian's Python.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"
#include "protocol/core/test_util.h"

namespace talpontiq::core {
namespace {

using namespace messages;
using testing::hex;

constexpr const char* kPython = "/usr/bin/python3";

bool python_has(const char* module) {
  if (!std::filesystem::exists(kPython)) return false;
  const std::string cmd = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Runs a script of ours under a time bound; gives its exit status and its output lines.
std::pair<int, std::vector<std::string>> run_script(const std::string& script, const std::string& args) {
  const std::string cmd = "timeout 120 " + std::string(kPython) + " " + std::string(TAL_TEST_SOURCE_DIR) +
                          "/interop/" + script + " " + args + " 2>&1";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, lines};
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), p)) {
    std::string l(buf.data());
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  const int status = pclose(p);
  return {WEXITSTATUS(status), lines};
}

std::filesystem::path temp_file(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("talpontiq_core_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(Cbor2InteropTest, EveryEncodingIsCanonicalForCbor2) {
  if (!python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 is not installed";
  HoldGrant g;
  g.hold_id = "hold-1";
  g.box_id = "box-7";
  g.box_fp.fill(1);
  g.client_fp.fill(2);
  g.scopes = ScopeSet::all();
  g.context = Context::Admin;
  g.epoch = 70000;
  g.iat = 1767225600;
  g.exp = 18446744073709551615ULL;
  g.offline_cap = 300;
  g.role = Role::Owner;
  Hello h;
  h.grant.assign(700, 0x5a);
  h.client_pub.fill(4);
  h.ts = 4294967296ULL;
  Welcome w;
  w.box_cert.assign(300, 9);
  w.hold_id = "hold-1";
  w.granted = ScopeSet{Scope::Mic, Scope::Speaker};
  const std::vector<std::pair<std::string, Bytes>> objects = {
      {"grant", g.to_payload()},
      {"box cert", BoxCert{"box-7", "aurora", {}, 1, 2}.to_payload()},
      {"hello", h.to_payload()},
      {"welcome", w.to_payload()},
      {"presence", PresenceProof{PresenceKind::Qr, {}, "box-7"}.encode()},
      {"renew", Renew{Bytes(300, 7)}.encode()},
      {"bye", Bye{ByeReason::Superseded}.encode()},
      {"error", ErrorMessage{ErrorCode::RateLimited, 65536}.encode()},
      {"room state", RoomState{RecState::Countdown, MicState::Muted, AudioState::Lost, ScreenState::NoTv, 60}.encode()},
      {"ptz hold", PtzRequest{PtzOp::Hold, PtzAxes{-1000, -24, 1000}, std::nullopt}.encode()},
      {"ptz preset", PtzRequest{PtzOp::Preset, std::nullopt, "Whiteboard"}.encode()},
      {"ptz state", PtzState{{PtzCap::Move, PtzCap::Home}, {"a", "door"}, true, false}.encode()},
      {"profile", Profile::named("Ana Lima").encode()},
      {"profile withdrawn", Profile{}.encode()},
      {"present", Present{false, PresentReason::Replaced}.encode()},
      {"leave", Leave{}.encode()},
      {"tv picture", ShowTvPicture{}.encode()},
      {"camera use", CameraUse{true}.encode()},
      {"offer", OfferRoom{18446744073709551615ULL, 120}.encode()},
      {"withdrawn", OfferWithdrawn{255}.encode()},
  };
  const auto path = temp_file("cbor2.txt");
  {
    std::ofstream out(path);
    for (const auto& [name, bytes] : objects) out << hex(bytes) << "\n";
  }
  auto [status, lines] = run_script("cbor2_check.py", path.string());
  std::filesystem::remove_all(path.parent_path());
  ASSERT_EQ(lines.size(), objects.size()) << (lines.empty() ? "" : lines.back());
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(lines[i], "ok") << objects[i].first;
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talpontiq::core
