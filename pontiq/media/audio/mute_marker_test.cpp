#include "pontiq/media/audio/mute_marker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace pontiq::media {
namespace {

namespace fs = std::filesystem;

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mute_marker_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string path(const std::string& name = "marker.json") const { return (dir_ / name).string(); }
  fs::path dir_;
};

// 2025-03-01T09:05:00Z
constexpr int64_t kMarch1 = 1740819900LL * 1'000'000'000LL;

TEST(MarkerFormat, WritesSortedCompactKeysWithSlashEscapedAndShortestFloats) {
  const MuteMarker marker = MuteMarker::make(
      {{"AppleUSB:1/in", {{0, true, std::nullopt}}}, {"mic-b", {{1, std::nullopt, 0.6f}, {2, std::nullopt, 1.0f}}}},
      true, kMarch1 + 999'999'999);
  EXPECT_EQ(encodeMarker(marker),
            R"({"devices":[{"elements":[{"element":0,"mute":true,"volume":null}],"uid":"AppleUSB:1\/in"},)"
            R"({"elements":[{"element":1,"mute":null,"volume":0.6},{"element":2,"mute":null,"volume":1}],)"
            R"("uid":"mic-b"}],"speaker_tap":true,"version":2,"written_at":"2025-03-01T09:05:00Z"})");
  EXPECT_EQ(marker.writtenDate(), kMarch1);
  EXPECT_EQ(decodeMarker(*encodeMarker(marker)), marker);
}

TEST(MarkerFormat, TimesParseOnlyInTheirOneForm) {
  EXPECT_EQ(formatMarkerTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatMarkerTime(-1), "1969-12-31T23:59:59Z");
  for (const char* bad : {"", "2025-03-01 09:05:00Z", "2025-03-01T09:05:00", "2025-02-30T00:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T09:05:00.5Z", "yesterday"}) {
    EXPECT_FALSE(parseMarkerTime(bad)) << bad;
  }
  EXPECT_TRUE(parseMarkerTime("2024-02-29T00:00:00Z"));
}

TEST(MarkerFormat, NonFiniteVolumeDoesNotEncode) {
  for (const float v : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_FALSE(encodeMarker(MuteMarker::make({{"m", {{0, std::nullopt, v}}}}, false, 0)));
  }
}

TEST_F(MarkerTest, LoadTable) {
  struct Case {
    const char* name;
    std::string text;
    MarkerStore::Loaded expected;
  };
  const std::string ok = R"(,"speaker_tap":false,"version":2,"written_at":"x"})";
  const std::vector<Case> cases = {
      {"empty", "", MarkerStore::Unreadable{"json"}},
      {"truncated", R"({"devices":[)", MarkerStore::Unreadable{"json"}},
      {"array", "[]", MarkerStore::Unreadable{"json"}},
      {"string version", R"({"devices":[],"speaker_tap":false,"version":"2","written_at":"x"})",
       MarkerStore::Unreadable{"json"}},
      {"missing written_at", R"({"devices":[],"speaker_tap":false,"version":2})", MarkerStore::Unreadable{"json"}},
      {"element -1", R"({"devices":[{"uid":"a","elements":[{"element":-1}]}])" + ok, MarkerStore::Unreadable{"json"}},
      {"element 2^32", R"({"devices":[{"uid":"a","elements":[{"element":4294967296}]}])" + ok,
       MarkerStore::Unreadable{"json"}},
      {"mute as number", R"({"devices":[{"uid":"a","elements":[{"element":0,"mute":1}]}])" + ok,
       MarkerStore::Unreadable{"json"}},
      {"version 3", R"({"devices":[],"speaker_tap":false,"version":3,"written_at":"x"})",
       MarkerStore::Unreadable{"version-3"}},
      {"version 0", R"({"devices":[],"speaker_tap":false,"version":0,"written_at":"x"})",
       MarkerStore::Unreadable{"version-0"}},
      {"version -1", R"({"devices":[],"speaker_tap":false,"version":-1,"written_at":"x"})",
       MarkerStore::Unreadable{"version--1"}},
      {"version 1 device with mute false",
       R"({"devices":[{"uid":"a","mute":false}],"speaker_tap":true,"version":1,)"
       R"("written_at":"2025-03-01T09:05:00Z"})",
       MuteMarker{1, {{"a", {{MarkerElement::everyElement, false, std::nullopt}}}}, true, "2025-03-01T09:05:00Z"}},
      {"version 1 device with only a uid",
       R"({"devices":[{"uid":"a"}],"speaker_tap":false,"version":1,)"
       R"("written_at":"t","extra":[1]})",
       MuteMarker{1, {{"a", {{MarkerElement::everyElement, std::nullopt, std::nullopt}}}}, false, "t"}},
      {"elements win over device mute",
       R"({"devices":[{"uid":"a","mute":true,"elements":[{"element":4294967295,"volume":0.25}]}])" + ok,
       MuteMarker{2, {{"a", {{MarkerElement::everyElement, std::nullopt, 0.25f}}}}, false, "x"}},
      {"null elements read the older keys", R"({"devices":[{"uid":"a","elements":null,"volume":0.5}])" + ok,
       MuteMarker{2, {{"a", {{MarkerElement::everyElement, std::nullopt, 0.5f}}}}, false, "x"}},
  };
  for (const auto& c : cases) {
    put(path(), c.text);
    EXPECT_EQ(MarkerStore(path()).load(), c.expected) << c.name;
  }
}

TEST_F(MarkerTest, AbsentUnreadableAndOversizedFiles) {
  EXPECT_EQ(MarkerStore(path()).load(), MarkerStore::Loaded{MarkerStore::Absent{}});
  EXPECT_EQ(MarkerStore(path("no/such/dir/m.json")).load(), MarkerStore::Loaded{MarkerStore::Absent{}});
  fs::create_directory(path("a-directory"));
  EXPECT_EQ(MarkerStore(path("a-directory")).load(), MarkerStore::Loaded{MarkerStore::Unreadable{"read"}});
  // More than a marker could ever hold is not read into memory.
  put(path(), std::string(MarkerStore::kMaxBytes + 1, ' '));
  EXPECT_EQ(MarkerStore(path()).load(), MarkerStore::Loaded{MarkerStore::Unreadable{"read"}});
  if (::geteuid() != 0) {
    put(path(), "{}");
    fs::permissions(path(), fs::perms::none);
    EXPECT_EQ(MarkerStore(path()).load(), MarkerStore::Loaded{MarkerStore::Unreadable{"read"}});
  }
}

TEST_F(MarkerTest, WriteCreatesTheDirectoryChainAndAPrivateFile) {
  const MarkerStore store(path("a/b/marker.json"));
  const MuteMarker marker = MuteMarker::make({{"u", {{3, false, std::nullopt}}}}, false, kMarch1);
  ASSERT_TRUE(store.write(marker));
  const std::string bytes = read(store.path());
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find(R"({"element":3,"mute":false,"volume":null})"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.load(), MarkerStore::Loaded{marker});
  EXPECT_EQ(store.temporaryPath(), path("a/b/.marker.json." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_FALSE(fs::exists(store.temporaryPath()));
}

TEST_F(MarkerTest, FailedWritesKeepTheOldMarkerAndLeaveNoTemporary) {
  const MarkerStore store(path());
  const MuteMarker old = MuteMarker::make({{"old", {{0, true, std::nullopt}}}}, true, kMarch1);
  ASSERT_TRUE(store.write(old));
  const auto encode = store.write(MuteMarker::make({{"m", {{0, std::nullopt, NAN}}}}, false, 0));
  ASSERT_FALSE(encode);
  EXPECT_EQ(encode.error(), (MarkerError{"encode", 0}));
  EXPECT_EQ(encode.error().description(), "marker encode failed: errno 0");
  EXPECT_EQ(store.load(), MarkerStore::Loaded{old});

  // A directory where the marker belongs: the rename fails and the temporary goes.
  const MarkerStore blocked(path("taken"));
  fs::create_directories(path("taken/inside"));
  const auto renamed = blocked.write(old);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().operation, "rename");
  EXPECT_FALSE(fs::exists(blocked.temporaryPath()));

  // A file where a directory of the chain belongs.
  put(path("file"), "x");
  const auto mkdir = MarkerStore(path("file/m.json")).write(old);
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().operation, "mkdir");
  EXPECT_NE(mkdir.error().errnoValue, 0);
}

TEST_F(MarkerTest, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const MarkerStore store(path());
  const std::string victim = path("victim");
  put(victim, "precious");
  fs::create_symlink(victim, store.temporaryPath());
  ASSERT_TRUE(store.write(MuteMarker::make({}, false, kMarch1)));
  EXPECT_EQ(read(victim), "precious");
  EXPECT_TRUE(std::holds_alternative<MuteMarker>(store.load()));
}

TEST_F(MarkerTest, UnwritableDirectoryRefusesTheWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto written = MarkerStore(path()).write(MuteMarker::make({}, false, 0));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().operation, "open");
  EXPECT_EQ(written.error().description(), "marker open failed: errno 13");
}

// A FIFO, a socket and (as root) a device node at the marker's path.
std::vector<std::pair<std::string, mode_t>> makeOddNodes(const fs::path& dir) {
  std::vector<std::pair<std::string, mode_t>> made;
  const std::string fifo = (dir / "fifo").string();
  if (::mkfifo(fifo.c_str(), 0600) == 0) made.emplace_back(fifo, S_IFIFO);
  const std::string sock = (dir / "sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) made.emplace_back(sock, S_IFSOCK);
  ::close(fd);
  const std::string device = (dir / "device").string();
  if (::geteuid() == 0 && ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
    made.emplace_back(device, S_IFCHR);
  return made;
}

TEST_F(MarkerTest, ANodeThatIsNoFileIsRefusedAtOnceAndNeverMoved) {
  const auto nodes = makeOddNodes(dir_);
  ASSERT_GE(nodes.size(), 2u);
  for (const auto& [node, type] : nodes) {
    SCOPED_TRACE(node);
    const MarkerStore store(node);
    // Should the read wait on a FIFO after all, a writer coming and going ends the wait, so the case fails
    // instead of hanging.
    std::atomic<bool> loaded{false};
    std::thread unblock([&, node = node] {
      for (int i = 0; i < 500 && !loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (loaded) return;
      const int w = ::open(node.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    });
    const auto result = store.load();
    loaded = true;
    unblock.join();
    EXPECT_EQ(result, MarkerStore::Loaded{MarkerStore::Unreadable{"read"}});
    store.setAside();
    // Neither replaced by a marker nor deleted, and no temporary is left beside it.
    const auto written = store.write(MuteMarker::make({}, true, kMarch1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().description(), "marker rename failed: errno 1");
    const auto removed = store.remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().description(), "marker unlink failed: errno 1");
    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, type);
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.setAsidePath())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.temporaryPath())));
  }
  // A directory is left where it is too.
  const MarkerStore directory(path("a-directory"));
  fs::create_directory(directory.path());
  directory.setAside();
  const auto written = directory.write(MuteMarker::make({}, true, kMarch1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (MarkerError{"rename", EISDIR}));
  const auto removed = directory.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), (MarkerError{"unlink", EISDIR}));
  EXPECT_TRUE(fs::is_directory(directory.path()));
}

TEST_F(MarkerTest, ALinkAtThePathIsReplacedAndRemovedItselfNeverItsTarget) {
  const std::string target = path("fifo");
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  const MarkerStore store(path());
  fs::create_symlink(target, store.path());
  const MuteMarker marker = MuteMarker::make({{"mic", {{0, true, std::nullopt}}}}, true, kMarch1);
  ASSERT_TRUE(store.write(marker));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store.path())));
  EXPECT_EQ(store.load(), MarkerStore::Loaded{marker});
  fs::remove(store.path());
  fs::create_symlink(target, store.path());
  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(store.exists());
  EXPECT_TRUE(fs::is_fifo(target));
}

TEST_F(MarkerTest, DeleteAndSetAside) {
  const MarkerStore store(path());
  EXPECT_TRUE(store.remove());  // no file, directory there
  const auto missingDir = MarkerStore(path("gone/m.json")).remove();
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error(), (MarkerError{"open-dir", 2}));

  put(path(), "first");
  store.setAside();
  EXPECT_FALSE(fs::exists(path()));
  put(path(), "second");
  store.setAside();
  EXPECT_EQ(read(store.setAsidePath()), "second");
  EXPECT_EQ(store.setAsidePath(), path("marker.json.unreadable"));

  put(path(), "{}");
  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(store.exists());
}

}  // namespace
}  // namespace pontiq::media
