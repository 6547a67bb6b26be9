#include "kube/kubectl_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "replaced_environment.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

using base::Status;

namespace {

namespace fs = std::filesystem;

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/runner-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body, int mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

using RunCommandTest = ScratchDir;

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
