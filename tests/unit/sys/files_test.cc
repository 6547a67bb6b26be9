/*
 * Pins down which paths count as existing, in a scratch tree that is also the working directory,
 * so "file" and its absolute path name the same entry.
 */
#include "sys/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dirs.h"

namespace yorlix::sys {
namespace {

namespace fs = std::filesystem;

using FileExistsTest = testing_support::WorkingTree;

TEST_F(FileExistsTest, FollowsLinksAndCountsDirectories) {
  Create("{root}/file");
  Create("{root}/dir/");
  fs::create_symlink(root_ + "/file", root_ + "/link-to-file");
  fs::create_symlink(root_ + "/dir", root_ + "/link-to-dir");
  // The link itself is there but its target is never made, and the answer is about the target.
  fs::create_symlink(root_ + "/gone", root_ + "/dangling");

  EXPECT_TRUE(FileExists(root_ + "/file"));
  EXPECT_TRUE(FileExists("file"));
  EXPECT_TRUE(FileExists(root_ + "/dir"));
  EXPECT_TRUE(FileExists(root_ + "//dir/"));
  EXPECT_TRUE(FileExists(root_ + "/link-to-file"));
  EXPECT_TRUE(FileExists(root_ + "/link-to-dir"));
  EXPECT_FALSE(FileExists(root_ + "/dangling"));
  EXPECT_FALSE(FileExists(root_ + "/missing"));
  // A regular file in the middle of a path makes the lookup fail with ENOTDIR instead of ENOENT;
  // both must come out as false.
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
