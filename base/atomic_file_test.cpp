#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tal::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("atomic_file_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesAndReplacesWithTheAskedMode) {
  const auto target = (dir_ / "f.json").string();
  ASSERT_TRUE(writeFileAtomically(target, std::string_view("one")));
  ASSERT_TRUE(writeFileAtomically(target, std::string_view("two"), {.mode = 0600}));
  EXPECT_EQ(read(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
  // A non-empty directory at the target cannot be replaced by a file, even as root.
  const auto target = dir_ / "taken";
  fs::create_directories(target / "child");
  auto r = writeFileAtomically(target.string(), std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, AtomicFileError::rename);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingDirectoryFailsToCreateTheTemporary) {
  auto r = writeFileAtomically((dir_ / "no" / "such" / "f").string(), std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, AtomicFileError::createTemporary);
  EXPECT_EQ(describe(r.error().error), "could not create the temporary file");
}

TEST_F(AtomicFileTest, SkippingTheDirectoryFlushStillReplaces) {
  const auto target = (dir_ / "h").string();
  ASSERT_TRUE(writeFileAtomically(target, std::string_view("hdr"), {.syncDirectory = false}));
  EXPECT_EQ(read(target), "hdr");
}

TEST_F(AtomicFileTest, PidTemporaryNameRemovesAStaleLinkWithoutFollowingIt) {
  const auto target = (dir_ / "key.json").string();
  const auto victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  const auto tmp = target + ".tmp-" + std::to_string(::getpid());
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(writeFileAtomically(target, std::string_view("secret"), {.mode = 0600, .pidTemporaryName = true}));
  EXPECT_EQ(read(target), "secret");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

}  // namespace
}  // namespace tal::base
