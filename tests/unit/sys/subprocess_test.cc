#include "sys/subprocess.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dirs.h"
#include "sys/environment.h"
#include "sys/run_program.h"

namespace yorlix::sys {

using base::Status;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Message(const Status& status) { return status ? "" : status.error().message(); }

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Sets the grace before SIGKILL for one test and gives the old one back.
class GraceFor {
 public:
  explicit GraceFor(milliseconds grace) : previous_(ChildGrace()) { SetChildGrace(grace); }
  ~GraceFor() { SetChildGrace(previous_); }
  GraceFor(const GraceFor&) = delete;
  GraceFor& operator=(const GraceFor&) = delete;

 private:
  milliseconds previous_;
};

CapturedRun Shell(const std::string& script, const std::optional<TimeLimit>& limit = std::nullopt) {
  return RunProgram("/bin/sh", {"-c", script}, CurrentEnvironment(), limit);
}

using SubprocessTest = testing_support::ScriptDir;

// Our own wording: Go's lower-case names, an acronym left as it is, a number
// for a signal without a description, and the core dump noted.
TEST(ExitStatusToError, NamesTheSignalAsGoDoes) {
  struct Case {
    int waitStatus;
    std::string message;
  };
  const Case cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGRTMIN, "signal: signal " + std::to_string(SIGRTMIN)},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {64 | 0x80, "signal: signal 64 (core dumped)"},
      {3 << 8, "exit status 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(ExitStatusToError(c.waitStatus)), c.message) << c.waitStatus;
  EXPECT_TRUE(ExitStatusToError(0));
}

TEST_F(SubprocessTest, CapturesBothStreamsInOrderAlsoOnFailure) {
  CapturedRun run = Shell("echo out1; echo err1 >&2; echo out2; exit 3");
  EXPECT_EQ(run.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(Message(run.status), "exit status 3");
}

TEST_F(SubprocessTest, PassesArgumentsVerbatimAndStdinIsNull) {
  std::string script = Script("t", "printf '[%s]' \"$@\"; cat");
  CapturedRun run = RunProgram(script, {"jsonpath={.status}", "a b", "", "$HOME"}, CurrentEnvironment(),
                               std::nullopt);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, "[jsonpath={.status}][a b][][$HOME]");
}

// The waits that see a child ended by a signal say which, in every mode.
TEST_F(SubprocessTest, ReportsTheSignalThatEndedTheChild) {
  const std::string killed = Script("s", "kill -TERM $$");
  EXPECT_EQ(Message(RunProgramStreamed(killed, {}, CurrentEnvironment(), std::nullopt)), "signal: terminated");
  EXPECT_EQ(Message(RunProgram(killed, {}, CurrentEnvironment(), std::nullopt).status), "signal: terminated");
  EXPECT_EQ(Message(RunProgram(killed, {}, CurrentEnvironment(), TimeLimit{std::chrono::seconds(20)}).status),
            "signal: terminated");
}

TEST_F(SubprocessTest, StartFailuresCarryTheSystemReason) {
  std::string notExecutable = Script("plain", "exit 0", 0644);
  CapturedRun run = RunProgram(notExecutable, {}, CurrentEnvironment(), std::nullopt);
  EXPECT_EQ(Message(run.status), "fork/exec " + notExecutable + ": permission denied");
  EXPECT_EQ(run.output, "");
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(Message(RunProgram(missing, {}, CurrentEnvironment(), std::nullopt).status),
            "fork/exec " + missing + ": no such file or directory");
}

// The answer is read from standard output alone and the error stream never
// reaches our console, whether the child succeeds, fails or overruns.
TEST_F(SubprocessTest, StdoutOnlyKeepsStandardErrorAwayFromTheAnswerAndTheConsole) {
  struct Case {
    const char* label;
    const char* body;
    std::optional<TimeLimit> limit;
    const char* output;
    const char* message;  // empty: success
  };
  const TimeLimit bound{milliseconds(300)};
  const Case cases[] = {
      {"both streams", "echo warn1 >&2; printf 'dG9r'; echo warn2 >&2; printf 'ZW4='", std::nullopt, "dG9rZW4=",
       ""},
      {"error stream only", "echo dG9rZW4= >&2", std::nullopt, "", ""},
      {"failure keeps its text", "echo partial; echo 'NotFound' >&2; exit 1", std::nullopt, "partial\n",
       "exit status 1"},
      {"bounded, in time", "echo warn >&2; echo answer", bound, "answer\n", ""},
      {"bounded, overrunning", "echo early; echo warn >&2; exec sleep 100", bound, "early\n",
       "killed after 300ms time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    CapturedRun run = RunProgramStdoutOnly(Script("t", c.body), {}, CurrentEnvironment(), c.limit);
    const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(Message(run.status), c.message);
  }
}

// Whatever mask the thread that starts it has (a supervisor may have started
// us with signals blocked, and the waits hold some back), a child starts with
// none blocked; a signal we ignore stays ignored in it, as nohup expects.
TEST_F(SubprocessTest, ChildStartsWithNothingBlockedAndIgnoredSignalsStillIgnored) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&blocked, sig);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousUsr2 {};
  ::sigaction(SIGUSR2, &ignore, &previousUsr2);

  // The kernel's view of the child's own masks, as hexadecimal bit sets. No
  // shell in between: dash clears the mask it was started with.
  const std::vector<std::string> readMasks = {"-n", "s/^SigBlk:[[:space:]]*//p; s/^SigIgn:[[:space:]]*//p",
                                              "/proc/self/status"};
  CapturedRun captured = RunProgram("/bin/sed", readMasks, CurrentEnvironment(), std::nullopt);
  CapturedRun bounded = RunProgram("/bin/sed", readMasks, CurrentEnvironment(), TimeLimit{std::chrono::seconds(20)});
  const Status streamed = RunProgramStreamed("/bin/grep", {"-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"},
                                             CurrentEnvironment(), std::nullopt);

  ::sigaction(SIGUSR2, &previousUsr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  for (const CapturedRun* run : {&captured, &bounded}) {
    ASSERT_TRUE(run->status) << Message(run->status);
    const auto newline = run->output.find('\n');
    ASSERT_NE(newline, std::string::npos) << run->output;
    const unsigned long long blockedInChild = std::stoull(run->output.substr(0, newline), nullptr, 16);
    const unsigned long long ignoredInChild = std::stoull(run->output.substr(newline + 1), nullptr, 16);
    EXPECT_EQ(blockedInChild, 0u) << run->output;
    EXPECT_NE(ignoredInChild & (1ull << (SIGUSR2 - 1)), 0u) << run->output;
  }
  EXPECT_TRUE(streamed) << Message(streamed);
}

// A child that ends in time must come out exactly as it does without a limit.
TEST_F(SubprocessTest, ChildEndingInTimeIsUnaffectedByALimit) {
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
  const TimeLimit limit{std::chrono::seconds(20)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CapturedRun plain = Shell(c.script);
    CapturedRun bounded = Shell(c.script, limit);
    EXPECT_EQ(bounded.output, plain.output);
    EXPECT_EQ(Message(bounded.status), Message(plain.status));
    const std::string quiet = "{ " + std::string(c.script) + "; } >/dev/null 2>&1";
    EXPECT_EQ(RunProgramStreamed("/bin/sh", {"-c", quiet}, CurrentEnvironment(), limit).has_value(),
              plain.status.has_value());
  }
  EXPECT_EQ(Shell("head -c 1000000 /dev/zero", limit).output.size(), 1000000u);
}

// The time-limit tests run with a long grace: SIGTERM alone must end these
// children, so the wait never comes near it.
TEST_F(SubprocessTest, HangingChildIsTerminatedAtTheLimit) {
  const GraceFor grace(std::chrono::seconds(10));
  const TimeLimit limit{milliseconds(300)};
  const Clock::time_point start = Clock::now();
  CapturedRun run = Shell("echo started; exec sleep 100", limit);
  const milliseconds took = Since(start);

  EXPECT_EQ(Message(run.status), "killed after 300ms time limit");
  EXPECT_EQ(run.output, "started\n");  // what came before the limit is kept
  EXPECT_GE(took, limit.limit);
  EXPECT_LT(took, ChildGrace());  // SIGTERM sufficed; no wait for the grace period
}

TEST_F(SubprocessTest, StreamedChildIsTerminatedAtTheLimit) {
  const GraceFor grace(std::chrono::seconds(10));
  const TimeLimit limit{milliseconds(200)};
  const Clock::time_point start = Clock::now();
  Status status = RunProgramStreamed("/bin/sh", {"-c", "exec sleep 100"}, CurrentEnvironment(), limit);

  EXPECT_EQ(Message(status), "killed after 200ms time limit");
  EXPECT_LT(Since(start), ChildGrace());
  // Told apart from other failures, also under a caller's prefix.
  ASSERT_FALSE(status);
  EXPECT_TRUE(RanOutOfTime(status.error()));
  EXPECT_TRUE(RanOutOfTime(base::Error::Wrap("listing", status.error())));
  Status failed = RunProgramStreamed("/bin/sh", {"-c", "exit 3"}, CurrentEnvironment(), limit);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(RanOutOfTime(failed.error()));
}

TEST_F(SubprocessTest, ChildIgnoringTerminationIsKilledAfterTheGrace) {
  const GraceFor grace(milliseconds(200));
  // The child notes when its trap is in place; the limit must not pass
  // before, hence a full second.
  const std::string ready = dir_ + "/ready";
  const TimeLimit limit{std::chrono::seconds(1)};
  const Clock::time_point start = Clock::now();
  CapturedRun run = Shell("trap '' TERM; : > " + ready + "; while :; do sleep 0.05; done", limit);
  const milliseconds took = Since(start);

  ASSERT_TRUE(std::filesystem::exists(ready)) << "the child was not ready within the limit";
  EXPECT_EQ(Message(run.status), "killed after 1s time limit");
  EXPECT_GE(took, limit.limit + ChildGrace());
}

// The child itself ends at once, but what it left behind keeps the pipe open;
// the limit must still end the wait.
TEST_F(SubprocessTest, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
  const GraceFor grace(std::chrono::seconds(10));
  const TimeLimit limit{milliseconds(300)};
  const Clock::time_point start = Clock::now();
  CapturedRun run = Shell("sleep 100 & echo $!", limit);
  const milliseconds took = Since(start);

  const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(Message(run.status), "output still open after 300ms time limit");
  EXPECT_FALSE(RanOutOfTime(run.status.error()));  // the child itself ended in time
  EXPECT_GE(took, limit.limit);
  EXPECT_LT(took, ChildGrace());
}

}  // namespace
}  // namespace yorlix::sys
