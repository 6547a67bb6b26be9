#include "kube/kubectl_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "kube/kubeconfig.h"
#include "replaced_environment.h"
#include "scratch_dirs.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

using base::Status;

namespace {

namespace fs = std::filesystem;

using RunCommandTest = testing_support::ScriptDir;

// How children are started, waited for and reported is sys's
// (tests/unit/sys/subprocess_test.cc); here, what kube adds to them.

// Every way of running kubectl gives it the discovered kubeconfig and none
// of the credentials; the stdout-only run keeps its standard error away.
TEST_F(RunCommandTest, EveryRunGivesKubectlItsEnvironment) {
  const std::string kubeconfig = Script("config", "");
  Script("kubectl", "printf '%s|%s|%s' \"$KUBECONFIG\" \"$YORLIX_GATEWAY_TOKEN\" \"$*\"; echo noise >&2");
  const std::string expected = kubeconfig + "||get x";
  const testing_support::ReplacedEnvironment env({"PATH=" + dir_, "YORLIX_GATEWAY_TOKEN=secret"});

  sys::CapturedRun captured = RunCommand("kubectl", {"get", "x"}, kubeconfig, sys::Output::Captured());
  sys::CapturedRun stdoutOnly = RunCommand("kubectl", {"get", "x"}, kubeconfig, sys::Output::StdoutOnly());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Status streamed = RunCommand("kubectl", {"get", "x"}, kubeconfig, sys::Output::Console(),
                                     sys::TimeLimit{std::chrono::seconds(20)})
                              .status;
  const Status filtered =
      RunCommand("kubectl", {"get", "x"}, kubeconfig,
                 sys::Output::ErrorLinesThrough([](std::string_view line) { return "> " + std::string(line); }))
          .status;
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(captured.status);
  EXPECT_EQ(captured.output, expected + "noise\n");
  EXPECT_TRUE(stdoutOnly.status);
  EXPECT_EQ(stdoutOnly.output, expected);
  EXPECT_TRUE(streamed);
  EXPECT_TRUE(filtered);
  EXPECT_EQ(console, expected + expected);
  EXPECT_EQ(errors, "noise\n> noise\n");
}

// Only kubectl is given a kubeconfig, even one named on our command line.
TEST(ChildEnvironment, OtherProgramsInheritOurEnvironmentReduced) {
  ::setenv("RUNNER_TEST_VAR", "v", 1);
  const std::string given = ::testing::TempDir() + "/runner-kubeconfig";
  std::ofstream(given) << "apiVersion: v1\n";
  auto env = ChildEnvironment("not-kubectl", given);
  fs::remove(given);
  EXPECT_NE(std::find(env.begin(), env.end(), "RUNNER_TEST_VAR=v"), env.end());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("KUBECONFIG="); }),
            ::getenv("KUBECONFIG") ? 1 : 0);
  ::unsetenv("RUNNER_TEST_VAR");
}

// Whatever the child is, it never sees the credentials we may have read from
// the environment, however often they are given.
TEST(ChildEnvironment, CredentialVariablesReachNoChild) {
  const testing_support::ReplacedEnvironment env({
      "YORLIX_GATEWAY_TOKEN=t1", "KEEP=1", "YORLIX_API_KEY_ID=i", "YORLIX_API_KEY_SECRET=s",
      "YORLIX_GATEWAY_TOKEN=t2", "YORLIX_API_KEY_SECRET=", "YORLIX_OTHER=o", "HOME=/nonexistent"});
  for (const char* name : {"kubectl", "/bin/sh"}) {
    std::vector<std::string> child = ChildEnvironment(name, "");
    // A system kubeconfig on this machine may add its entry for kubectl.
    std::erase_if(child, [](const std::string& e) { return e.starts_with("KUBECONFIG="); });
    EXPECT_EQ(child, (std::vector<std::string>{"KEEP=1", "YORLIX_OTHER=o", "HOME=/nonexistent"})) << name;
  }
}

}  // namespace
}  // namespace yorlix::kube
