#include "kube/kubectl_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "kube/kubeconfig.h"
#include "replaced_environment.h"
#include "scratch_dirs.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

using base::Status;

namespace {

namespace fs = std::filesystem;

using RunCommandTest = testing_support::ScriptDir;

TEST_F(RunCommandTest, CapturesBothStreamsInOrderAlsoOnFailure) {
  std::string script = Script("t", "echo out1; echo err1 >&2; echo out2; exit 3");
  sys::CapturedRun run = RunCommand(script, {});
  EXPECT_EQ(run.output, "out1\nerr1\nout2\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "exit status 3");
}

TEST_F(RunCommandTest, PassesArgumentsVerbatimAndStdinIsNull) {
  std::string script = Script("t", "printf '[%s]' \"$@\"; cat");
  sys::CapturedRun run = RunCommand(script, {"jsonpath={.status}", "a b", "", "$HOME"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, "[jsonpath={.status}][a b][][$HOME]");
}

TEST_F(RunCommandTest, NamesTheSignalThatEndedTheChild) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"exit 0", nullptr},
  };
  for (const auto& c : cases) {
    Status status = RunCommandWithOutput(Script("s", c.body), {});
    if (c.message == nullptr) {
      EXPECT_TRUE(status) << c.body;
    } else {
      ASSERT_FALSE(status) << c.body;
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

TEST_F(RunCommandTest, StartFailuresCarryTheSystemReason) {
  std::string notExecutable = Script("plain", "exit 0", 0644);
  sys::CapturedRun run = RunCommand(notExecutable, {});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "fork/exec " + notExecutable + ": permission denied");
  EXPECT_EQ(run.output, "");
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(RunCommand(missing, {}).status.error().message(),
            "fork/exec " + missing + ": no such file or directory");
}

// The answer is read from standard output alone and the error stream never
// reaches our console, whether the child succeeds, fails or overruns.
TEST_F(RunCommandTest, StdoutOnlyKeepsStandardErrorAwayFromTheAnswerAndTheConsole) {
  struct Case {
    const char* label;
    const char* body;
    std::optional<sys::TimeLimit> limit;
    const char* output;
    const char* message;  // nullptr: success
  };
  const sys::TimeLimit bound{std::chrono::milliseconds(300), std::chrono::seconds(10)};
  const Case cases[] = {
      {"both streams", "echo warn1 >&2; printf 'dG9r'; echo warn2 >&2; printf 'ZW4='", std::nullopt, "dG9rZW4=",
       nullptr},
      {"error stream only", "echo dG9rZW4= >&2", std::nullopt, "", nullptr},
      {"failure keeps its text", "echo partial; echo 'NotFound' >&2; exit 1", std::nullopt, "partial\n",
       "exit status 1"},
      {"bounded, in time", "echo warn >&2; echo answer", bound, "answer\n", nullptr},
      {"bounded, overrunning", "echo early; echo warn >&2; exec sleep 100", bound, "early\n",
       "killed after 300ms time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    sys::CapturedRun run = RunCommandStdoutOnly(Script("t", c.body), {}, c.limit);
    const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");
    EXPECT_EQ(run.output, c.output);
    if (c.message == nullptr) {
      EXPECT_TRUE(run.status);
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message(), c.message);
    }
  }
}

TEST_F(RunCommandTest, StdoutOnlyGivesKubectlTheDiscoveredKubeconfig) {
  const std::string kubeconfig = Script("config", "");
  const std::string kubectl = Script("kubectl", "printf '%s|%s' \"$KUBECONFIG\" \"$*\"; echo noise >&2");
  const char* oldPath = ::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", dir_.c_str(), 1);
  ExplicitKubeconfig = kubeconfig;
  sys::CapturedRun run = RunCommandStdoutOnly("kubectl", {"get", "x"});
  ExplicitKubeconfig.clear();
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, kubeconfig + "|get x");
}

TEST(ChildEnvironment, OtherProgramsInheritOurEnvironmentReduced) {
  ::setenv("RUNNER_TEST_VAR", "v", 1);
  auto env = ChildEnvironment("not-kubectl");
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
    std::vector<std::string> child = ChildEnvironment(name);
    // A system kubeconfig on this machine may add its entry for kubectl.
    std::erase_if(child, [](const std::string& e) { return e.starts_with("KUBECONFIG="); });
    EXPECT_EQ(child, (std::vector<std::string>{"KEEP=1", "YORLIX_OTHER=o", "HOME=/nonexistent"})) << name;
  }
}

}  // namespace
}  // namespace yorlix::kube
