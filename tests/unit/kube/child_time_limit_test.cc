#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "kube/kubectl_runner.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

using base::Status;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Message(const Status& status) { return status ? "" : status.error().message(); }

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

sys::CapturedRun Shell(const std::string& script, const std::optional<sys::TimeLimit>& limit) {
  return RunCommand("/bin/sh", {"-c", script}, limit);
}

// A child that ends in time must come out exactly as it does without a limit.
TEST(ChildTimeLimit, ChildEndingInTimeIsUnaffected) {
  struct Case {
    const char* label;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"success with output", "echo out; echo err >&2"},
      {"exit status", "echo failing; exit 3"},
      {"killed by a signal", "kill -USR1 $$"},
      // More than a pipe holds: the bounded wait must drain while it watches.
      {"large output", "head -c 1000000 /dev/zero"},
      {"output after a pause", "sleep 0.1; echo late"},
  };
  const sys::TimeLimit limit{std::chrono::seconds(20), milliseconds(100)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sys::CapturedRun plain = Shell(c.script, std::nullopt);
    sys::CapturedRun bounded = Shell(c.script, limit);
    EXPECT_EQ(bounded.output, plain.output);
    EXPECT_EQ(Message(bounded.status), Message(plain.status));
    const std::string quiet = "{ " + std::string(c.script) + "; } >/dev/null 2>&1";
    EXPECT_EQ(RunCommandWithOutput("/bin/sh", {"-c", quiet}, limit).has_value(),
              plain.status.has_value());
  }
  EXPECT_EQ(Shell("head -c 1000000 /dev/zero", limit).output.size(), 1000000u);
}

TEST(ChildTimeLimit, HangingChildIsTerminatedAtTheLimit) {
  const sys::TimeLimit limit{milliseconds(300), std::chrono::seconds(10)};
  const Clock::time_point start = Clock::now();
  sys::CapturedRun run = Shell("echo started; exec sleep 100", limit);
  const milliseconds took = Since(start);

  EXPECT_EQ(Message(run.status), "killed after 300ms time limit");
  EXPECT_EQ(run.output, "started\n");  // what came before the limit is kept
  EXPECT_GE(took, limit.limit);
  EXPECT_LT(took, limit.grace);  // SIGTERM sufficed; no wait for the grace period
}

TEST(ChildTimeLimit, ChildIgnoringTerminationIsKilledAfterTheGracePeriod) {
  // The trap must be in place before the limit passes, hence a full second.
  const sys::TimeLimit limit{std::chrono::seconds(1), milliseconds(400)};
  const Clock::time_point start = Clock::now();
  sys::CapturedRun run = Shell("trap '' TERM; while :; do sleep 0.05; done", limit);
  const milliseconds took = Since(start);

  EXPECT_EQ(Message(run.status), "killed after 1s time limit");
  EXPECT_GE(took, limit.limit + limit.grace);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ChildTimeLimit, StreamedChildIsTerminatedAtTheLimit) {
  const sys::TimeLimit limit{milliseconds(200), std::chrono::seconds(10)};
  const Clock::time_point start = Clock::now();
  Status status = RunCommandWithOutput("/bin/sh", {"-c", "exec sleep 100"}, limit);

  EXPECT_EQ(Message(status), "killed after 200ms time limit");
  EXPECT_LT(Since(start), limit.grace);
}

// The child itself ends at once, but what it left behind keeps the pipe open;
// the limit must still end the wait.
TEST(ChildTimeLimit, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
  const sys::TimeLimit limit{milliseconds(300), std::chrono::seconds(10)};
  const Clock::time_point start = Clock::now();
  sys::CapturedRun run = Shell("sleep 100 & echo $!", limit);
  const milliseconds took = Since(start);

  const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(Message(run.status), "output still open after 300ms time limit");
  EXPECT_GE(took, limit.limit);
  EXPECT_LT(took, limit.grace);
}

}  // namespace
}  // namespace yorlix::kube
