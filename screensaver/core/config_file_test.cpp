#include "screensaver/core/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tal::screensaver {
namespace {

namespace fs = std::filesystem;
using P = ConfigProblem;

const std::string kDoc = R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok"})";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("saver_home_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    dir_ = home_ / "Library/Application Support/Talvane/ScreenSaver";
    fs::create_directories(dir_);
    file_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(home_); }
  void write(const std::string& bytes, const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  std::optional<std::string> home() const { return home_.string(); }
  fs::path home_, dir_, file_;
};

TEST_F(ConfigFileTest, UrlIsUnderTheHomeAndRefusesOddHomes) {
  EXPECT_EQ(ConfigFile::url("/home/ada"), "/home/ada/Library/Application Support/Talvane/ScreenSaver/config.json");
  EXPECT_FALSE(ConfigFile::url("home/ada"));
  EXPECT_FALSE(ConfigFile::url(std::string_view("/home/a\0da", 10)));
  EXPECT_FALSE(ConfigFile::url(""));
}

TEST_F(ConfigFileTest, LoadsAndAnswersTheThreeQuestions) {
  write(kDoc, file_);
  ASSERT_TRUE(ConfigFile::load(home()));
  EXPECT_EQ(ConfigFile::load(home())->teamId, "t1");
  EXPECT_EQ(ConfigFile::declaredOrigin(home()), Origin::parse("https://canvas.example.com"));
  EXPECT_FALSE(ConfigFile::asksForDemo(home()));

  write(R"({"version":2,"mode":"demo","baseUrl":"http://not-loopback.example"})", file_);
  EXPECT_TRUE(ConfigFile::asksForDemo(home()));
  EXPECT_FALSE(ConfigFile::declaredOrigin(home()));
}

TEST_F(ConfigFileTest, FileShapesAndSizes) {
  std::string exact = kDoc;
  exact.insert(exact.size() - 1, std::string(ConfigFile::kMaximumBytes - kDoc.size() - 10, ' '));
  exact.insert(exact.size() - 1, ",\"x\":\"12\"");  // pad to exactly the limit with valid JSON
  exact.insert(exact.size() - 1, std::string(ConfigFile::kMaximumBytes - exact.size(), ' '));
  ASSERT_EQ(exact.size(), ConfigFile::kMaximumBytes);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<P> want;
  };
  const Case cases[] = {
      {"no file", [] {}, P::missing()},
      {"exactly the limit", [&] { write(exact, file_); }, std::nullopt},
      {"one byte over", [&] { write(exact + " ", file_); }, P::unreadable()},
      {"empty", [&] { write("", file_); }, P::malformed()},
      {"symlink to a valid document",
       [&] {
         write(kDoc, dir_ / "real.json");
         fs::create_symlink(dir_ / "real.json", file_);
       },
       P::unreadable()},
      {"directory", [&] { fs::create_directory(file_); }, P::unreadable()},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, P::unreadable()},
  };
  for (const auto& c : cases) {
    fs::remove_all(file_);
    fs::remove(dir_ / "real.json");
    c.make();
    const auto got = ConfigFile::load(home());
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
      EXPECT_FALSE(ConfigFile::declaredOrigin(home())) << c.name;
      EXPECT_FALSE(ConfigFile::asksForDemo(home())) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name;
    }
  }
}

TEST_F(ConfigFileTest, NoHomeIsUnreadable) {
  EXPECT_EQ(ConfigFile::load(std::nullopt).error(), P::unreadable());
  EXPECT_EQ(ConfigFile::load(std::string("relative/home")).error(), P::unreadable());
  EXPECT_FALSE(ConfigFile::declaredOrigin(std::string("relative/home")));
  EXPECT_FALSE(ConfigFile::asksForDemo(std::nullopt));
}

int gInterruptions = 0;
ssize_t interruptingRead(int fd, void* buffer, size_t count) {
  if (gInterruptions > 0) {
    --gInterruptions;
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buffer, count < 7 ? count : 7);  // short reads too
}
ssize_t growingRead(int, void* buffer, size_t count) {
  std::memset(buffer, ' ', count);  // a file that never ends
  return static_cast<ssize_t>(count);
}
ssize_t failingRead(int, void*, size_t) {
  errno = EIO;
  return -1;
}

TEST_F(ConfigFileTest, ReadRetriesInterruptionsAndBoundsGrowth) {
  write(kDoc, file_);
  gInterruptions = 3;
  const auto bytes = ConfigFile::read(file_.string(), ConfigFile::kMaximumBytes, &interruptingRead);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kDoc);
  EXPECT_EQ(ConfigFile::read(file_.string(), ConfigFile::kMaximumBytes, &growingRead).error(), P::unreadable());
  EXPECT_EQ(ConfigFile::read(file_.string(), ConfigFile::kMaximumBytes, &failingRead).error(), P::unreadable());
}

TEST(ConfigFileHome, RealHomeComesFromTheUserDatabase) {
  const auto home = ConfigFile::realHomeDirectory();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->starts_with('/'));
}

}  // namespace
}  // namespace tal::screensaver
