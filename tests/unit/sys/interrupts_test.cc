#include "sys/interrupts.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sys/environment.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

extern char** environ;

namespace yorlix::sys {
namespace {

namespace fs = std::filesystem;
using base::Status;

// Each scenario ends a process by a signal, so it runs in a forked copy of
// the test; the scratch tree outlives it to show what was removed.
class Interrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "interrupts-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    secretDir_ = root_ + "/secret";
    // Two files, as the manifest is written: the directory goes only when
    // both have gone.
    secretFiles_ = {secretDir_ + "/first.yaml", secretDir_ + "/second.yaml"};
  }
  void TearDown() override {
    // A child left running on purpose (SIGPIPE) recorded its pid.
    if (std::ifstream pidFile(root_ + "/pid"); pidFile) {
      pid_t pid = 0;
      if (pidFile >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    fs::remove_all(root_);
  }

  // The wait status of a forked process that runs `body` and then exits 0.
  static int InChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return status;
  }

  void MakeSecret() const {
    fs::create_directory(secretDir_);
    for (const std::string& file : secretFiles_) std::ofstream(file) << "token";
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(root_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string root_;
  std::string secretDir_;
  std::vector<std::string> secretFiles_;
};

// A signal's short name, or its number for the real-time ones, which have
// no name of their own.
std::string SignalName(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : std::to_string(sig);
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + SignalName(WTERMSIG(status));
  return "?";
}

// Every signal that would end us and that someone can send, beyond SIGINT,
// SIGTERM, SIGHUP and SIGPIPE, with a real-time one.
std::vector<int> LessCommonSignals() {
  return {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
          SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN + 2, SIGRTMAX};
}

// How the program waits for a kubectl child: streamed, captured, captured
// with a time limit.
enum class Mode { kStreamed, kCaptured, kBounded };

Status RunChild(Mode mode, const std::string& script) {
  const std::vector<std::string> args{"-c", script};
  const std::vector<std::string> env = CurrentEnvironment();
  switch (mode) {
    case Mode::kStreamed:
      return RunProgram("/bin/sh", args, env, Output::Console()).status;
    case Mode::kCaptured:
      return RunProgram("/bin/sh", args, env, Output::Captured()).status;
    case Mode::kBounded:
      return RunProgram("/bin/sh", args, env, Output::Captured(), TimeLimit{std::chrono::seconds(60)}).status;
  }
  return base::Ok();
}

// A child that signals its parent, us alone, and then notes which signal it
// got in turn and ends. It keeps writing meanwhile, as kubectl may, for half
// a minute at most: one left behind when we failed to stop it lets go of the
// test's output by then.
std::string SignallingChild(const std::string& root, int sig) {
  return "for s in INT TERM HUP; do trap \"echo $s > " + root + "/got; exit 0\" $s; done; "
         "kill -" + std::to_string(sig) + " $PPID; n=0; while [ $n -lt 3000 ]; do echo waiting; sleep 0.01; "
         "n=$((n + 1)); done";
}

// SIGINT and SIGHUP reach the child as they are, as from a terminal; any
// other signal that would end us asks it to end with SIGTERM, which kubectl
// obeys (it would dump its goroutines on SIGQUIT and ignore the rest).
TEST_F(Interrupts, SignalWhileAChildRunsIsPassedOnThenEndsUsAfterIt) {
  struct Case {
    Mode mode;
    int sig;
    const char* passed;  // what the child got
    bool secret;         // a cleanup file is registered
  };
  std::vector<Case> cases = {
      {Mode::kStreamed, SIGTERM, "TERM", true}, {Mode::kStreamed, SIGINT, "INT", true},
      {Mode::kStreamed, SIGHUP, "HUP", true},   {Mode::kCaptured, SIGTERM, "TERM", true},
      {Mode::kCaptured, SIGHUP, "HUP", false},  {Mode::kBounded, SIGINT, "INT", true},
      {Mode::kBounded, SIGTERM, "TERM", false},
  };
  // Each of the others once, taking turns at the three ways of waiting.
  const Mode modes[] = {Mode::kStreamed, Mode::kCaptured, Mode::kBounded};
  for (size_t i = 0; i < LessCommonSignals().size(); ++i) {
    cases.push_back({modes[i % 3], LessCommonSignals()[i], "TERM", i % 2 == 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(SignalName(c.sig) + " mode " + std::to_string(static_cast<int>(c.mode)));
    fs::remove(root_ + "/got");
    if (c.secret) MakeSecret();
    const int status = InChild([&] {
      if (c.secret) interrupts::RegisterCleanup(secretDir_, secretFiles_);
      (void)RunChild(c.mode, SignallingChild(root_, c.sig) + " >/dev/null");
      ::_exit(3);  // the signal must not be swallowed
    });
    EXPECT_EQ(Describe(status), "signal " + SignalName(c.sig));
    EXPECT_EQ(Read("got"), std::string(c.passed) + "\n");
    EXPECT_FALSE(fs::exists(secretDir_));
  }
}

// A child that ignores the signal passed on to it is killed once the grace
// has passed, and only then do we end, by the signal we were sent. The bound
// gives a short grace, so the wait is a second or so, and its end shows
// that this grace was the one kept (the default is five).
TEST_F(Interrupts, ChildIgnoringThePassedOnSignalIsKilledAfterTheGrace) {
  MakeSecret();
  const TimeLimit bound{std::chrono::seconds(60), std::chrono::seconds(1)};
  const auto start = std::chrono::steady_clock::now();
  const int status = InChild([&] {
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    // The trap is in place before the child asks for the signal.
    (void)RunProgram("/bin/sh",
                     {"-c", "trap '' TERM; echo $$ > " + root_ + "/pid; kill -TERM $PPID; "
                            "while :; do sleep 0.01; done"},
                     CurrentEnvironment(), Output::Captured(), bound);
    ::_exit(3);
  });
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(Describe(status), "signal TERM");
  EXPECT_FALSE(fs::exists(secretDir_));
  EXPECT_GE(took, bound.grace);
  EXPECT_LT(took, 3 * bound.grace);
  // The child was waited for before we ended, so it is gone, not left over.
  pid_t child = 0;
  std::ifstream(root_ + "/pid") >> child;
  ASSERT_GT(child, 0);
  EXPECT_NE(::kill(child, 0), 0);
  fs::remove(root_ + "/pid");
}

TEST_F(Interrupts, IgnoredSignalStaysIgnoredAndHandlersAreGivenBack) {
  MakeSecret();
  const int status = InChild([&] {
    std::signal(SIGHUP, SIG_IGN);
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    if (!RunChild(Mode::kStreamed, "kill -HUP $PPID; sleep 0.2")) ::_exit(4);
    interrupts::UnregisterCleanup();
    struct sigaction term {}, hup {};
    ::sigaction(SIGTERM, nullptr, &term);
    ::sigaction(SIGHUP, nullptr, &hup);
    if (term.sa_handler != before.sa_handler || hup.sa_handler != SIG_IGN) ::_exit(5);
  });
  EXPECT_EQ(Describe(status), "exit 0");
  EXPECT_TRUE(fs::exists(secretFiles_.back()));  // nothing ended us, so nothing was removed
}

TEST_F(Interrupts, WithoutAChildTheCleanupFileGoesAtOnce) {
  std::vector<int> signals = {SIGTERM, SIGPIPE};
  for (int sig : LessCommonSignals()) signals.push_back(sig);
  for (int sig : signals) {
    SCOPED_TRACE(SignalName(sig));
    MakeSecret();
    const int status = InChild([&] {
      interrupts::RegisterCleanup(secretDir_, secretFiles_);
      ::raise(sig);
      ::_exit(3);
    });
    EXPECT_EQ(Describe(status), "signal " + SignalName(sig));
    EXPECT_FALSE(fs::exists(secretDir_));
  }
}

// While our handlers are in place a child still starts as exec leaves it:
// none of the signals caught for it, none blocked, and one we were started
// ignoring still ignored, as nohup expects.
TEST_F(Interrupts, ChildStartsWithDefaultsWhileTheSignalsAreCaught) {
  MakeSecret();
  const int status = InChild([&] {
    std::signal(SIGQUIT, SIG_IGN);
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    // No shell in between: it would set dispositions of its own.
    const CapturedRun run = RunProgram(
        "/bin/sed", {"-n", "s/^Sig\\(Blk\\|Ign\\|Cgt\\):[[:space:]]*/\\1 /p", "/proc/self/status"},
        CurrentEnvironment(), Output::Captured());
    std::ofstream(root_ + "/masks") << run.output;
    ::_exit(run.status ? 0 : 4);
  });
  ASSERT_EQ(Describe(status), "exit 0");
  std::istringstream masks(Read("masks"));
  std::string field;
  unsigned long long bits = 0;
  std::vector<std::string> seen;
  while (masks >> field >> std::hex >> bits) {
    seen.push_back(field);
    SCOPED_TRACE(field);
    unsigned long long ours = 0;  // the signals of LessCommonSignals, SIGINT, SIGTERM and SIGHUP
    for (int sig : LessCommonSignals()) ours |= 1ull << (sig - 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ours |= 1ull << (sig - 1);
    const unsigned long long expected = field == "Ign" ? 1ull << (SIGQUIT - 1) : 0;
    EXPECT_EQ(bits & ours, expected);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Blk", "Ign", "Cgt"}));
}

// A console reader that went away ends us at once, as it did before children
// were tracked; the child is not waited for.
TEST_F(Interrupts, BrokenConsolePipeEndsUsAtOnceEvenWithAChild) {
  MakeSecret();
  const int status = InChild([&] {
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    (void)RunChild(Mode::kStreamed, "echo $$ > " + root_ + "/pid; kill -PIPE $PPID; exec sleep 30");
    ::_exit(3);
  });
  EXPECT_EQ(Describe(status), "signal PIPE");
  EXPECT_FALSE(fs::exists(secretDir_));
}

// A signal that comes while a child is being spawned is held for it, and
// passed on once its pid is known; if the spawn fails, it ends us instead.
TEST_F(Interrupts, SignalDuringTheStartOfAChild) {
  MakeSecret();
  int childStatus = -1;
  const int started = InChild([&] {
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    if (!interrupts::ChildStarting()) ::_exit(4);
    ::raise(SIGINT);
    if (interrupts::PendingSignal() != SIGINT) ::_exit(5);
    pid_t pid = -1;
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char sleepLong[] = "exec sleep 30";
    char* argv[] = {sh, dashC, sleepLong, nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) ::_exit(6);
    interrupts::ChildStarted(pid);
    const interrupts::HeldSignals held;
    while (::waitpid(pid, &childStatus, 0) < 0) {
    }
    if (!WIFSIGNALED(childStatus) || WTERMSIG(childStatus) != SIGINT) ::_exit(7);
    interrupts::ChildEnded(pid);
    ::_exit(3);
  });
  EXPECT_EQ(Describe(started), "signal INT");
  EXPECT_FALSE(fs::exists(secretDir_));

  MakeSecret();
  const int failed = InChild([&] {
    interrupts::RegisterCleanup(secretDir_, secretFiles_);
    if (!interrupts::ChildStarting()) ::_exit(4);
    ::raise(SIGHUP);
    interrupts::ChildStarted(-1);
    ::_exit(3);
  });
  EXPECT_EQ(Describe(failed), "signal HUP");
  EXPECT_FALSE(fs::exists(secretDir_));
}

}  // namespace
}  // namespace yorlix::sys
