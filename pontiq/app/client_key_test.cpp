#include "pontiq/app/client_key.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "pontiq/core/json.h"

namespace pontiq::app {
namespace {

namespace fs = std::filesystem;

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  char two[3];
  for (const uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

class ClientKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("client_key_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<ClientKey> load(const std::optional<std::string>& path) {
    lines_.clear();
    return ClientKey::load(path, [this](std::string_view l) { lines_.emplace_back(l); });
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  // A version-1 software key file of 32 bytes, written the way this helper writes it.
  static void expectFreshKeyFile(const fs::path& p) {
    const std::string text = read(p);
    const auto json = core::parseJson(text);
    ASSERT_TRUE(json && json->isObject()) << text;
    EXPECT_EQ(core::jsonInteger(json->find("version")), 1);
    EXPECT_EQ(*json->find("kind")->asString(), "software");
    const std::string key = *json->find("key")->asString();
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(tal::base::decodeBase64(key)->size(), 32u);
    // Compact, and every "/" of the base64 text escaped.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    for (size_t i = text.find('/'); i != std::string::npos; i = text.find('/', i + 1)) EXPECT_EQ(text[i - 1], '\\');
    EXPECT_EQ(modeOf(p), 0600u);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
};

TEST_F(ClientKeyTest, WithoutAKeyFileEveryRunHasItsOwnKey) {
  const auto a = load(std::nullopt);
  EXPECT_EQ(lines_, std::vector<std::string>{"room_link.key_ephemeral reason=no-key-file secure_enclave=false"});
  const auto b = load(std::nullopt);
  EXPECT_NE(a->publicKeyX963(), b->publicKeyX963());
  EXPECT_EQ(a->publicKeyX963()[0], 0x04);
  EXPECT_FALSE(a->secureEnclave());
  EXPECT_TRUE(entries().empty());
}

TEST_F(ClientKeyTest, CreatedOnceThenReadBack) {
  const fs::path path = dir_ / "new" / "deeper" / "key.json";
  fs::permissions(dir_, fs::perms(0750));
  const auto first = load(path.string());
  EXPECT_EQ(lines_, std::vector<std::string>{"room_link.key_created secure_enclave=false"});
  expectFreshKeyFile(path);
  EXPECT_EQ(modeOf(dir_ / "new"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "new" / "deeper"), 0700u);
  EXPECT_EQ(modeOf(dir_), 0750u);  // an existing directory is left as it was
  const auto second = load(path.string());
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(first->publicKeyX963(), second->publicKeyX963());
  EXPECT_EQ(entries(), std::vector<std::string>{"new"});
}

TEST_F(ClientKeyTest, AKnownScalarGivesItsPoint) {
  // d = 1 gives the generator itself; "\/" and members this helper does not know are read as usual.
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  const fs::path path = dir_ / "key.json";
  write(path, R"({"kind":"software","note":"x\/y","version":1,"key":")" + tal::base::encodeBase64(one) + "\"}");
  const auto key = load(path.string());
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(hex(key->publicKeyX963()),
            "04"
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST_F(ClientKeyTest, DamagedOrForeignFilesAreReplaced) {
  const auto b64 = [](size_t n) { return tal::base::encodeBase64(std::vector<uint8_t>(n, 7)); };
  const std::string unreadable = "room_link.key_unreadable action=replace";
  const std::string software = "room_link.key_unusable kind=software action=replace";
  const std::string enclave = "room_link.key_unusable kind=secure-enclave action=replace";
  struct Case {
    std::string file;
    std::string line;
  };
  const Case kCases[] = {
      {R"({"version":2,"kind":"software","key":")" + b64(32) + "\"}", unreadable},
      {"", unreadable},
      {"[1]", unreadable},
      {"{", unreadable},
      {R"({"version":1,"kind":"software","key":"not base64!"})", unreadable},
      {R"({"version":1,"kind":"software","key":")" + b64(32) + "\n\"}", unreadable},
      {R"({"version":"1","kind":"software","key":")" + b64(32) + "\"}", unreadable},
      {R"({"version":1,"kind":"software"})", unreadable},
      {R"({"version":1,"kind":"Software","key":")" + b64(32) + "\"}", unreadable},
      {R"({"version":1,"kind":"hardware","key":")" + b64(32) + "\"}", unreadable},
      {R"({"version":1,"kind":"software","key":")" + b64(31) + "\"}", software},
      {R"({"version":1,"kind":"software","key":")" + b64(33) + "\"}", software},
      {R"({"version":1,"kind":"software","key":")" + tal::base::encodeBase64(std::vector<uint8_t>(32, 0)) + "\"}",
       software},
      {R"({"version":1,"kind":"software","key":")" + tal::base::encodeBase64(std::vector<uint8_t>(32, 0xFF)) + "\"}",
       software},
      {R"({"version":1,"kind":"secure-enclave","key":")" + b64(120) + "\"}", enclave},
      {std::string(70 * 1024, ' '), unreadable},
  };
  const fs::path path = dir_ / "key.json";
  for (const auto& c : kCases) {
    write(path, c.file);
    load(path.string());
    EXPECT_EQ(lines_, (std::vector<std::string>{c.line, "room_link.key_created secure_enclave=false"})) << c.file;
    expectFreshKeyFile(path);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"key.json"});
}

TEST_F(ClientKeyTest, LinksAreNeitherReadNorWrittenThrough) {
  // A key file that is a link is not followed: it is replaced, and its target stays as it was.
  const fs::path path = dir_ / "key.json";
  const fs::path elsewhere = dir_ / "elsewhere.json";
  load(elsewhere.string());
  const std::string original = read(elsewhere);
  fs::create_symlink(elsewhere, path);
  load(path.string());
  EXPECT_EQ(lines_, (std::vector<std::string>{"room_link.key_unreadable action=replace",
                                              "room_link.key_created secure_enclave=false"}));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read(elsewhere), original);

  // A link planted at the temporary name must not receive the private key.
  const fs::path other = dir_ / "other.json";
  const fs::path victim = dir_ / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, other.string() + ".tmp-" + std::to_string(::getpid()));
  load(other.string());
  EXPECT_EQ(lines_, std::vector<std::string>{"room_link.key_created secure_enclave=false"});
  EXPECT_EQ(read(victim), "keep");
  expectFreshKeyFile(other);
  EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere.json", "key.json", "other.json", "victim"}));
}

TEST_F(ClientKeyTest, UnwritablePathKeepsTheKeyForThisRun) {
  write(dir_ / "file", "a regular file");
  const fs::path path = dir_ / "file" / "key.json";
  const auto key = load(path.string());
  EXPECT_EQ(lines_, std::vector<std::string>{"room_link.key_save_failed error=POSIXError action=ephemeral"});
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->sign(std::vector<uint8_t>{1, 2, 3}).has_value());
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
  // A directory where the file should be: the temporary is made, cannot be renamed, and is removed.
  fs::create_directories(dir_ / "taken.json" / "child");
  load((dir_ / "taken.json").string());
  EXPECT_EQ(lines_, (std::vector<std::string>{"room_link.key_unreadable action=replace",
                                              "room_link.key_save_failed error=POSIXError action=ephemeral"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "taken.json"}));
}

TEST_F(ClientKeyTest, ADeviceFifoOrSocketAtThePathIsLeftInPlace) {
  std::vector<std::pair<fs::path, mode_t>> nodes;
  if (::mkfifo((dir_ / "fifo").c_str(), 0600) == 0) nodes.emplace_back(dir_ / "fifo", S_IFIFO);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "sock").c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) nodes.emplace_back(dir_ / "sock", S_IFSOCK);
  ::close(fd);
  if (::geteuid() == 0 && ::mknod((dir_ / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    nodes.emplace_back(dir_ / "device", S_IFCHR);
  ASSERT_GE(nodes.size(), 2u);
  for (const auto& [node, type] : nodes) {
    SCOPED_TRACE(node.string());
    const auto key = load(node.string());
    EXPECT_EQ(lines_, (std::vector<std::string>{"room_link.key_unreadable action=replace",
                                                "room_link.key_save_failed error=POSIXError action=ephemeral"}));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->sign(std::vector<uint8_t>{1, 2, 3}).has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, type);
  }
}

TEST_F(ClientKeyTest, NewKeysAreCompact) {
  // Y is at most (p - 1) / 2, so that X alone fixes the point.
  const std::string half = "7fffffff800000008000000000000000000000007fffffffffffffffffffffff";
  for (int i = 0; i < 32; ++i) {
    const auto key = load(std::nullopt);
    const std::string y = hex(std::span(key->publicKeyX963()).subspan(33));
    EXPECT_LE(y, half);
  }
}

TEST_F(ClientKeyTest, TrampolineContract) {
  const auto key = load(std::nullopt);
  void* context = ClientKey::retainForLibrary(key);
  std::array<uint8_t, 64> out{};
  const auto untouched = [&] { return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAA; }); };
  const uint8_t msg[5] = {1, 2, 3, 4, 5};
  out.fill(0xAA);
  EXPECT_EQ(signTrampoline(nullptr, msg, 5, out.data()), 1);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(signTrampoline(context, msg, 5, nullptr), 1);
  EXPECT_EQ(signTrampoline(context, nullptr, 5, out.data()), 1);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(signTrampoline(context, nullptr, 0, out.data()), 0);
  EXPECT_FALSE(untouched());
  ClientKey::releaseFromLibrary(context);
}

TEST_F(ClientKeyTest, SignaturesVerifyWithAnIndependentImplementation) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (std::system((std::string(kPython) + " -c 'import cryptography' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const auto key = load((dir_ / "key.json").string());
  void* context = ClientKey::retainForLibrary(key);
  std::vector<std::vector<uint8_t>> messages = {{}, {0}, std::vector<uint8_t>(1000, 0x5A)};
  for (int i = 0; i < 40; ++i) messages.push_back({static_cast<uint8_t>(i), 'm', 's', 'g'});
  // Signatures made on several threads at once, as the library's threads do.
  std::vector<std::array<uint8_t, 64>> sigs(messages.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < messages.size(); i += 4) {
        const auto& m = messages[i];
        EXPECT_EQ(signTrampoline(context, m.empty() ? nullptr : m.data(), m.size(), sigs[i].data()), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  ClientKey::releaseFromLibrary(context);
  const fs::path list = dir_ / "signatures.txt";
  {
    std::ofstream f(list);
    for (size_t i = 0; i < messages.size(); ++i) {
      f << hex(key->publicKeyX963()) << ' ' << (messages[i].empty() ? "-" : hex(messages[i])) << ' ' << hex(sigs[i])
        << '\n';
    }
  }
  const std::string cmd = std::string("timeout 60 ") + kPython + " " + TAL_TEST_SOURCE_DIR +
                          "/interop/p256_verify.py " + list.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string output;
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output, "verified " + std::to_string(messages.size()) + "\n");
}

}  // namespace
}  // namespace pontiq::app
