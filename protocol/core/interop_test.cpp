// Cross-checks our encodings with independent implementations run by Debian's Python.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/core/cose.h"
#include "protocol/core/keys.h"
#include "protocol/core/messages.h"
#include "protocol/core/pake.h"
#include "protocol/core/payloads.h"
#include "protocol/core/testing/test_util.h"
#include "protocol/core/verify.h"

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
  const std::string cmd = "timeout 120 " + std::string(kPython) + " " + std::string(TAL_TEST_SOURCE_DIR) + "/interop/" +
                          script + " " + args + " 2>&1";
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

TEST(SignatureInteropTest, CryptographyAndNaclVerifyOurSignatures) {
  if (!python_has("cbor2") || !python_has("cryptography") || !python_has("nacl")) {
    GTEST_SKIP() << "python3-cbor2, python3-cryptography or python3-nacl is not installed";
  }
  std::vector<std::string> lines;
  // Hellos signed by several client keys (ES256), and grants signed by several issuers (Ed25519).
  for (uint8_t i = 1; i <= 8; ++i) {
    std::array<uint8_t, 32> secret{};
    secret.fill(static_cast<uint8_t>(0x10 * i + 1));
    auto client = keys::ClientIdentity::from_secret(secret);
    ASSERT_TRUE(client);
    const keys::CloudSigner issuer("issuer-" + std::to_string(i), secret);
    HoldGrant g;
    g.hold_id = "hold-" + std::to_string(i);
    g.box_id = "box";
    g.client_fp = client->fingerprint().bytes();
    g.scopes = ScopeSet{Scope::Camera};
    g.iat = 1;
    g.exp = 2 + i;
    const Bytes grant = issuer.sign_grant(g);
    lines.push_back("ed25519 " + hex(issuer.public_key()) + " " + hex(grant));
    const keys::TrustedCloudKeys trusted(*keys::TrustedKey::create(issuer.kid(), issuer.public_key()));
    auto hs = verify::ClientHandshake::create(trusted, grant, client->public_key(), Fp32{}, Nonce16{});
    ASSERT_TRUE(hs);
    lines.push_back("es256 " + hex(client->public_key()) + " " + hex(hs->hello(*client, 1767225600 + i)));
  }
  const auto box = keys::BoxIdentity::from_seed(std::array<uint8_t, 32>{42});
  Welcome w;
  w.hold_id = "hold-1";
  lines.push_back("ed25519 " + hex(box.public_key()) + " " + hex(box.sign_welcome(w)));

  const auto path = temp_file("cose.txt");
  {
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
  }
  auto [status, verdicts] = run_script("cose_check.py", path.string());
  std::filesystem::remove_all(path.parent_path());
  ASSERT_EQ(verdicts.size(), lines.size()) << (verdicts.empty() ? "" : verdicts.back());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(verdicts[i], "ok") << lines[i];
  EXPECT_EQ(status, 0);
}

// python-spake2 plays the box's side against our client half: fed the same entropy it makes our
// side-A message, and its side B reaches the same key as ours.
TEST(Spake2InteropTest, PythonSpake2AgreesWithOurClientHalf) {
  if (!python_has("spake2")) GTEST_SKIP() << "python3-spake2 is not installed";
  pake::Key32 seed{};
  seed.fill(0x77);
  pake::PublicKey65 client_pub{};
  client_pub.fill(0x04);
  pake::Key32 authority{};
  authority.fill(0x3c);
  const std::string code = "730514";
  auto pending = pake::client_start(seed, cbor::as_bytes(code), client_pub, authority);
  // Slot 0's scalar comes from the first 64 stream bytes, read little-endian; python reads its
  // entropy big-endian, so it gets them reversed.
  pake::SeededStream stream(seed, 0);
  std::array<uint8_t, 64> entropy{};
  stream.fill(entropy);
  std::reverse(entropy.begin(), entropy.end());
  std::array<uint8_t, 64> entropy_b{};
  entropy_b.fill(0x99);
  nlohmann::json req = {{"code", hex(std::string_view(code))},
                        {"id_a", hex(client_pub)},
                        {"id_b", hex(authority)},
                        {"entropy_a", hex(entropy)},
                        {"entropy_b", hex(entropy_b)},
                        {"our_a_message", hex(pending.messages[0])}};
  const auto path = temp_file("spake2.json");
  {
    std::ofstream out(path);
    out << req.dump();
  }
  auto [status, lines] = run_script("spake2_check.py", path.string());
  std::filesystem::remove_all(path.parent_path());
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
  ASSERT_FALSE(lines.empty());
  const auto reply = nlohmann::json::parse(lines.back());
  EXPECT_EQ(reply["a_message"].get<std::string>(), hex(pending.messages[0]));
  const auto b_message = testing::unhex(reply["b_message"].get<std::string>());
  auto ours = pake::spake2::finish(std::move(pending.states[0]), b_message);
  ASSERT_TRUE(ours);
  EXPECT_EQ(hex(*ours), reply["b_key"].get<std::string>());
}

}  // namespace
}  // namespace talpontiq::core
