#include "sys/subprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

CapturedRun Shell(const std::string& script, const std::optional<TimeLimit>& limit = std::nullopt) {
  return RunProgram("/bin/sh", {"-c", script}, CurrentEnvironment(), Output::Captured(), limit);
}

// Waits, polling, until `path` exists; false after half a minute without.
bool WaitForFile(const std::string& path) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

struct BoundedRun {
  std::string output;
  Status status;
  milliseconds took;  // from the start of the bounded wait
};

class SubprocessTest : public testing_support::ScriptDir {
 protected:
  std::string Ready() const { return dir_ + "/ready"; }

  // Runs `script`, which creates Ready() once it has done what must come
  // before the limit, and starts the limit's clock only then: on a busy
  // machine the child may take longer than the limit to get going.
  BoundedRun FinishOnceReady(const std::string& script, const TimeLimit& bound,
                             const Output& output = Output::Captured(),
                             const std::function<void(std::string_view)>& onLine = {}) const {
    base::Result<Subprocess> child =
        Subprocess::Start("/bin/sh", {"/bin/sh", "-c", script}, CurrentEnvironment(), output);
    if (!child) return {"", std::unexpected(child.error()), {}};
    if (!WaitForFile(Ready())) return {"", base::Fail("the child never got ready"), {}};
    const Clock::time_point start = Clock::now();
    Subprocess::Finished finished = child->FinishWithin(bound, onLine);
    return {std::move(finished.output), std::move(finished.status), Since(start)};
  }
};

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
                               Output::Captured());
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, "[jsonpath={.status}][a b][][$HOME]");
}

// The waits that see a child ended by a signal say which, in every mode.
TEST_F(SubprocessTest, ReportsTheSignalThatEndedTheChild) {
  const std::string killed = Script("s", "kill -TERM $$");
  EXPECT_EQ(Message(RunProgram(killed, {}, CurrentEnvironment(), Output::Console()).status), "signal: terminated");
  EXPECT_EQ(Message(RunProgram(killed, {}, CurrentEnvironment(), Output::Captured()).status), "signal: terminated");
  EXPECT_EQ(Message(RunProgram(killed, {}, CurrentEnvironment(), Output::Captured(),
                               TimeLimit{std::chrono::seconds(20)}).status),
            "signal: terminated");
}

TEST_F(SubprocessTest, StartFailuresCarryTheSystemReason) {
  std::string notExecutable = Script("plain", "exit 0", 0644);
  CapturedRun run = RunProgram(notExecutable, {}, CurrentEnvironment(), Output::Captured());
  EXPECT_EQ(Message(run.status), "fork/exec " + notExecutable + ": permission denied");
  EXPECT_EQ(run.output, "");
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(Message(RunProgram(missing, {}, CurrentEnvironment(), Output::Captured()).status),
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
    bool limitOnceReady = false;
  };
  const std::string ready = ": > " + Ready() + "; ";
  const std::string overrunning = "echo early; echo warn >&2; " + ready + "exec sleep 100";
  const Case cases[] = {
      {"both streams", "echo warn1 >&2; printf 'dG9r'; echo warn2 >&2; printf 'ZW4='", std::nullopt, "dG9rZW4=",
       ""},
      {"error stream only", "echo dG9rZW4= >&2", std::nullopt, "", ""},
      {"failure keeps its text", "echo partial; echo 'NotFound' >&2; exit 1", std::nullopt, "partial\n",
       "exit status 1"},
      {"bounded, in time", "echo warn >&2; echo answer", TimeLimit{std::chrono::seconds(20)}, "answer\n", ""},
      {"bounded, overrunning", overrunning.c_str(), TimeLimit{milliseconds(300)}, "early\n",
       "killed after 300ms time limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Ready());
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    CapturedRun run;
    if (c.limitOnceReady) {
      BoundedRun bounded = FinishOnceReady(c.body, *c.limit, Output::StdoutOnly());
      run = {std::move(bounded.output), std::move(bounded.status)};
    } else {
      run = RunProgram(Script("t", c.body), {}, CurrentEnvironment(), Output::StdoutOnly(), c.limit);
    }
    const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "");
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(Message(run.status), c.message);
  }
}

// The error stream comes through us line by line, each line as soon as it
// is complete and written to our standard error as the filter turns it:
// the child here goes on only once we have answered its first line, and its
// last line has no line feed. Standard output stays ours. Alike with and
// without a time limit.
TEST_F(SubprocessTest, ErrorLinesArriveOneByOneWhileTheChildRuns) {
  const std::string body = "printf 'one\\npar' >&2; echo out; exec 3<>'" + dir_ + "/answer" +
                           "'; if read -t 10 x <&3; then printf 'tial\\nheard\\n' >&2; "
                           "else echo deaf >&2; fi; printf last >&2; exit 3";
  for (const std::optional<TimeLimit>& limit :
       {std::optional<TimeLimit>(), std::optional<TimeLimit>(TimeLimit{std::chrono::seconds(20)})}) {
    SCOPED_TRACE(limit ? "bounded" : "unbounded");
    const std::string fifo = dir_ + "/answer";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open both ways, so neither side's open blocks and a write never fails.
    const int answer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(answer, 0);
    std::vector<std::string> lines;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const CapturedRun run = RunProgram("/bin/bash", {"-c", body}, CurrentEnvironment(),
                                       Output::ErrorLinesThrough([&](std::string_view line) {
                                         lines.emplace_back(line);
                                         if (line == "one\n") (void)!::write(answer, "go\n", 3);
                                         return "[" + std::string(line) + "]";
                                       }),
                                       limit);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out\n");
    ::close(answer);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "partial\n", "heard\n", "last"}));
    EXPECT_EQ(errors, "[one\n][partial\n][heard\n][last]");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(Message(run.status), "exit status 3");
  }
}

// At the limit the lines that came before it have been handed over, the
// last one also without its line feed.
TEST_F(SubprocessTest, BoundedErrorLinesKeepWhatCameBeforeTheLimit) {
  std::vector<std::string> lines;
  const BoundedRun run =
      FinishOnceReady("printf 'one\\ntwo' >&2; : > " + Ready() + "; exec sleep 100",
                      TimeLimit{milliseconds(300), std::chrono::seconds(10)},
                      Output::ErrorLinesThrough([](std::string_view line) { return std::string(line); }),
                      [&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(Message(run.status), "killed after 300ms time limit");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two"}));
  EXPECT_EQ(run.output, "");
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
  CapturedRun captured = RunProgram("/bin/sed", readMasks, CurrentEnvironment(), Output::Captured());
  CapturedRun bounded = RunProgram("/bin/sed", readMasks, CurrentEnvironment(), Output::Captured(),
                                   TimeLimit{std::chrono::seconds(20)});
  const Status streamed = RunProgram("/bin/grep", {"-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"},
                                     CurrentEnvironment(), Output::Console())
                              .status;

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
    const CapturedRun streamed = RunProgram("/bin/sh", {"-c", quiet}, CurrentEnvironment(), Output::Console(), limit);
    EXPECT_EQ(streamed.status.has_value(), plain.status.has_value());
  }
  EXPECT_EQ(Shell("head -c 1000000 /dev/zero", limit).output.size(), 1000000u);
}

// The time-limit tests give a long grace: SIGTERM alone must end these
// children, so the wait never comes near it.
TEST_F(SubprocessTest, HangingChildIsTerminatedAtTheLimit) {
  const TimeLimit bound{milliseconds(300), std::chrono::seconds(10)};
  const BoundedRun run = FinishOnceReady("echo started; : > " + Ready() + "; exec sleep 100", bound);

  EXPECT_EQ(Message(run.status), "killed after 300ms time limit");
  EXPECT_EQ(run.output, "started\n");  // what came before the limit is kept
  EXPECT_GE(run.took, bound.limit);
  EXPECT_LT(run.took, bound.grace);  // SIGTERM sufficed; no wait for the grace period
}

TEST_F(SubprocessTest, StreamedChildIsTerminatedAtTheLimit) {
  const TimeLimit bound{milliseconds(200), std::chrono::seconds(10)};
  const Clock::time_point start = Clock::now();
  Status status =
      RunProgram("/bin/sh", {"-c", "exec sleep 100"}, CurrentEnvironment(), Output::Console(), bound).status;

  EXPECT_EQ(Message(status), "killed after 200ms time limit");
  EXPECT_LT(Since(start), bound.grace);
  // Told apart from other failures, also under a caller's prefix.
  ASSERT_FALSE(status);
  EXPECT_TRUE(RanOutOfTime(status.error()));
  EXPECT_TRUE(RanOutOfTime(base::Error::Wrap("listing", status.error())));
  Status failed = RunProgram("/bin/sh", {"-c", "exit 3"}, CurrentEnvironment(), Output::Console(), bound).status;
  ASSERT_FALSE(failed);
  EXPECT_FALSE(RanOutOfTime(failed.error()));
}

// SIGKILL comes once the grace the bound gives has passed: not before, and
// not only after some other, longer grace.
TEST_F(SubprocessTest, ChildIgnoringTerminationIsKilledAfterTheGrace) {
  const TimeLimit bound{milliseconds(100), milliseconds(500)};
  const BoundedRun run =
      FinishOnceReady("trap '' TERM; : > " + Ready() + "; while :; do sleep 0.05; done", bound);

  EXPECT_EQ(Message(run.status), "killed after 100ms time limit");
  EXPECT_GE(run.took, bound.limit + bound.grace);
  EXPECT_LT(run.took, bound.limit + 3 * bound.grace);
}

// The child itself ends at once, but what it left behind keeps the pipe open;
// the limit must still end the wait.
TEST_F(SubprocessTest, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
  const TimeLimit bound{milliseconds(300), std::chrono::seconds(10)};
  const BoundedRun run = FinishOnceReady("sleep 100 & echo $!; : > " + Ready(), bound);

  ASSERT_FALSE(run.output.empty()) << Message(run.status);
  const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(Message(run.status), "output still open after 300ms time limit");
  EXPECT_FALSE(RanOutOfTime(run.status.error()));  // the child itself ended in time
  EXPECT_GE(run.took, bound.limit);
  EXPECT_LT(run.took, bound.grace);
}

}  // namespace
}  // namespace yorlix::sys
