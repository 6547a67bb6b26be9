/*
 * Searches colon-separated directory lists for small scripts and compares exact error texts, so a
 * change of wording fails here too. Each list is passed as an argument, which leaves the process's
 * own PATH alone.
 */
#include "sys/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dirs.h"

namespace yorlix::sys {
namespace {

namespace fs = std::filesystem;

using LookPathTest = testing_support::ScriptDir;

TEST_F(LookPathTest, SearchesEntriesInOrderAndRefusesRelativeMatches) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  // Directories normally carry execute bits, so a check of the mode alone would take this one for
  // a program.
  fs::create_directories(dir_ + "/b/tool.d");
  std::string inB = Script("b/tool", "exit 0");
  Script("a/tool", "exit 0", 0644);  // not executable: passed over
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";

  EXPECT_EQ(LookPath("tool", dir_ + "/a:" + dir_ + "/b").value(), inB);
  EXPECT_EQ(LookPath("tool", dir_ + "/a").error().message(), notFound);
  EXPECT_EQ(LookPath("tool", "").error().message(), notFound);
  EXPECT_EQ(LookPath("tool.d", dir_ + "/b").error().message(),
            "exec: \"tool.d\": executable file not found in $PATH");
  // A name with a slash is returned as given, with no search and no check that it exists.
  EXPECT_EQ(LookPath("./x/y", "").value(), "./x/y");

  std::string cwd = fs::current_path();
  fs::current_path(dir_ + "/b");
  // An empty entry means the current directory, here b, whether the colon leads, trails or is
  // doubled. Each list therefore finds b/tool and must report the relative match, not "not found".
  for (const std::string path : {".", ":/nonexistent", "/nonexistent:", "/nonexistent::/x"}) {
    auto result = LookPath("tool", path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message(), relative) << path;
  }
  // An absolute match before the relative entry wins.
  EXPECT_EQ(LookPath("tool", dir_ + "/b:.").value(), inB);
  fs::current_path(cwd);
}

}  // namespace
}  // namespace yorlix::sys
