#include "sys/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace yorlix::sys {
namespace {

namespace fs = std::filesystem;

// A scratch tree that is also the working directory, so relative paths
// resolve inside it. "{root}" in a path stands for the tree's absolute path.
class FileExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    previousDir_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previousDir_);
    std::error_code ignored;
    fs::permissions(root_ + "/locked", fs::perms::owner_all, ignored);
    fs::remove_all(root_);
  }

  // Creates a file, or a directory when `path` ends in "/", with its parents.
  void Create(std::string path) {
    if (path.starts_with("{root}")) path.replace(0, 6, root_);
    fs::path full = path;
    if (path.ends_with("/")) {
      fs::create_directories(full);
      return;
    }
    fs::create_directories(full.parent_path());
    std::ofstream(full) << "apiVersion: v1\nkind: Config\n";
  }

  std::string root_;
  fs::path previousDir_;
};

TEST_F(FileExistsTest, FollowsLinksAndCountsDirectories) {
  Create("{root}/file");
  Create("{root}/dir/");
  fs::create_symlink(root_ + "/file", root_ + "/link-to-file");
  fs::create_symlink(root_ + "/dir", root_ + "/link-to-dir");
  fs::create_symlink(root_ + "/gone", root_ + "/dangling");

  EXPECT_TRUE(FileExists(root_ + "/file"));
  EXPECT_TRUE(FileExists("file"));
  EXPECT_TRUE(FileExists(root_ + "/dir"));
  EXPECT_TRUE(FileExists(root_ + "//dir/"));
  EXPECT_TRUE(FileExists(root_ + "/link-to-file"));
  EXPECT_TRUE(FileExists(root_ + "/link-to-dir"));
  EXPECT_FALSE(FileExists(root_ + "/dangling"));
  EXPECT_FALSE(FileExists(root_ + "/missing"));
  EXPECT_FALSE(FileExists(root_ + "/file/below-a-file"));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FileExistsTest, UnsearchableDirectoryHidesItsFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  Create("{root}/locked/config");
  fs::permissions(root_ + "/locked", fs::perms::none);
  EXPECT_FALSE(FileExists(root_ + "/locked/config"));
}

}  // namespace
}  // namespace yorlix::sys
