#include "sys/private_dir.h"
#include "sys/private_dir_name.h"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "replaced_environment.h"

namespace yorlix::sys::private_dir_name {
namespace {

unsigned gFlagsSeen = 0;

ssize_t GivesFortyTwo(void* buffer, std::size_t length, unsigned flags) {
  gFlagsSeen = flags;
  const std::uint32_t number = 42;
  std::memcpy(buffer, &number, std::min(length, sizeof number));
  return static_cast<ssize_t>(std::min(length, sizeof number));
}

ssize_t NotReadyYet(void*, std::size_t, unsigned flags) {
  gFlagsSeen = flags;
  errno = EAGAIN;
  return -1;
}

ssize_t GivesOneByte(void* buffer, std::size_t, unsigned flags) {
  gFlagsSeen = flags;
  std::memset(buffer, 7, 1);
  return 1;
}

// The number comes from the random source, which is never asked to block;
// when it fails or falls short, the attempts still get names of their own.
TEST(PrivateDirNameNumber, RandomWithoutBlockingElseDistinctPerAttempt) {
  EXPECT_EQ(Number(0, GivesFortyTwo), 42u);
  EXPECT_EQ(gFlagsSeen, static_cast<unsigned>(GRND_NONBLOCK));

  for (RandomSource failing : {NotReadyYet, GivesOneByte}) {
    gFlagsSeen = 0;
    std::set<std::uint32_t> numbers;
    for (int attempt = 0; attempt < 100; ++attempt) numbers.insert(Number(attempt, failing));
    EXPECT_EQ(gFlagsSeen, static_cast<unsigned>(GRND_NONBLOCK));
    EXPECT_EQ(numbers.size(), 100u);
  }
}

}  // namespace
}  // namespace yorlix::sys::private_dir_name

namespace yorlix::sys {
namespace {

namespace fs = std::filesystem;

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "private-dir-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_;
};

// Owner-only, under TMPDIR, and gone with its files on Remove and at the
// end of its scope alike.
TEST_F(PrivateDirTest, OwnerOnlyUnderTmpdirAndRemovedWithItsFiles) {
  const testing_support::ReplacedEnvironment env({"TMPDIR=" + base_});
  for (const bool explicitly : {true, false}) {
    std::string path;
    {
      base::Result<PrivateDir> dir = PrivateDir::Create("p-", {"one.yaml", "two.yaml"});
      ASSERT_TRUE(dir) << dir.error().message();
      path = dir->path();
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(base_));
      EXPECT_TRUE(fs::path(path).filename().string().starts_with("p-"));
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
      EXPECT_EQ(dir->FilePath("two.yaml"), path + "/two.yaml");
      for (const char* name : {"one.yaml", "two.yaml"}) std::ofstream(dir->FilePath(name)) << "token";
      if (explicitly) {
        dir->Remove();
        EXPECT_FALSE(fs::exists(path));
        dir->Remove();
      }
    }
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(fs::is_empty(base_));
}

// The removal on a signal has room for four file names; a fifth is refused
// before anything is made.
TEST_F(PrivateDirTest, AtMostFourFiles) {
  const testing_support::ReplacedEnvironment env({"TMPDIR=" + base_});
  EXPECT_TRUE(PrivateDir::Create("p-", {"1", "2", "3", "4"}));
  const base::Result<PrivateDir> five = PrivateDir::Create("p-", {"1", "2", "3", "4", "5"});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "private directory: 5 files, at most 4");
  EXPECT_TRUE(fs::is_empty(base_));
}

}  // namespace
}  // namespace yorlix::sys
