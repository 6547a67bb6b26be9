#include "sys/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "sys/interrupts.h"

namespace yorlix::sys {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using base::SystemReason;

namespace {

// The C library's description of a signal, written as operators know it
// from shells: "terminated", "killed", "broken pipe".
std::string SignalName(int sig) {
#if __GLIBC_PREREQ(2, 32)
  const char* description = ::sigdescr_np(sig);
#else
  // The release build's C library (2.31) predates sigdescr_np. strsignal has
  // the same texts for the signals that have one, and a made-up text for
  // the others, which are left to the fallback below as sigdescr_np leaves
  // them.
  const char* description = sig > 0 && sig < SIGRTMIN ? ::strsignal(sig) : nullptr;
  if (description != nullptr && std::string_view(description).starts_with("Unknown signal")) {
    description = nullptr;
  }
#endif
  if (description != nullptr) return base::LowerInitial(description);
  return "signal " + std::to_string(sig);
}

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// What posix_spawn is told besides the program: the child's standard streams
// and its signal mask. Every call that builds them is checked; the first
// failure is the spawn's.
class SpawnSettings {
 public:
  SpawnSettings() {
    actionsReady_ = Check(posix_spawn_file_actions_init(&actions_));
    attributesReady_ = Check(posix_spawnattr_init(&attributes_));
  }
  ~SpawnSettings() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void Open(int fd, const char* path, int flags) {
    if (actionsReady_) Check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  }
  void Dup(int from, int to) {
    if (actionsReady_) Check(posix_spawn_file_actions_adddup2(&actions_, from, to));
  }
  // The child starts with nothing blocked, whatever mask we were started
  // with or hold while it is spawned. Dispositions are left to exec: caught
  // signals go back to their defaults, ignored ones stay ignored.
  void EmptySignalMask() {
    if (!attributesReady_) return;
    sigset_t none;
    sigemptyset(&none);
    if (Check(posix_spawnattr_setsigmask(&attributes_, &none))) {
      Check(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK));
    }
  }

  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  bool Check(int err) {
    if (err != 0 && error_ == 0) error_ = err;
    return err == 0;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
  int error_ = 0;
};

using Clock = std::chrono::steady_clock;

// Without a pidfd the end of a child is noticed by polling waitpid at this
// pace instead.
constexpr std::chrono::milliseconds kReapTick{20};

// A descriptor that becomes readable when the child ends, so one poll() can
// watch the child and its output together; -1 where the kernel lacks it.
class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What waitpid had to say about a child, once it has ended.
struct Reaped {
  Status status;
};

// Collects the child's status if it has ended, without blocking.
std::optional<Reaped> TryReap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Reaped{ExitStatusToError(status)};
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return Reaped{Fail("wait: " + SystemReason(errno))};
  }
}

// Milliseconds until `deadline`, rounded up so a poll never wakes early and
// spins, capped at `cap` when one is given.
int PollTimeout(Clock::time_point deadline, std::optional<std::chrono::milliseconds> cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::milliseconds(0));
  if (cap) left = std::min(left, *cap);
  return static_cast<int>(left.count());
}

// Waits until the child ends or `deadline` passes.
std::optional<Reaped> ReapBy(pid_t pid, const PidFd& pidfd, Clock::time_point deadline) {
  for (;;) {
    if (std::optional<Reaped> reaped = TryReap(pid)) return reaped;
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd.get() >= 0) {
      pollfd watch{pidfd.get(), POLLIN, 0};
      ::poll(&watch, 1, PollTimeout(deadline, std::nullopt));
    } else {
      ::poll(nullptr, 0, PollTimeout(deadline, kReapTick));
    }
  }
}

// Gives the child until `grace` has passed to end on its own, then SIGKILL,
// and reaps it either way.
void ReapWithin(pid_t pid, const PidFd& pidfd, std::chrono::milliseconds grace) {
  if (ReapBy(pid, pidfd, Clock::now() + grace)) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends what one read of `fd` gives to `text`; false once the pipe is at
// its end or broken.
bool ReadSome(int fd, std::string& text) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Cuts what arrives into lines, each handed over with its line feed as soon
// as it is complete, and what is left without one at the end.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& onLine) : onLine_(onLine) {}

  void Add(std::string_view chunk) {
    pending_.append(chunk);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      onLine_(std::string_view(pending_).substr(start, end + 1 - start));
    }
    pending_.erase(0, start);
  }

  void Finish() {
    if (!pending_.empty()) onLine_(pending_);
    pending_.clear();
  }

 private:
  const std::function<void(std::string_view)>& onLine_;
  std::string pending_;
};

// We were asked to end, and the child has been passed the same signal: it
// gets a short while to end on its own, then SIGKILL, so that nothing we
// started goes on changing the cluster after we are gone.
[[noreturn]] void StopAfterSignal(pid_t pid, int outputFd, int sig, std::chrono::milliseconds grace) {
  // A child that writes while it winds down must not block on a full pipe.
  if (outputFd >= 0) ::close(outputFd);
  if (pid > 0) {
    const PidFd pidfd(pid);
    ReapWithin(pid, pidfd, grace);
  }
  interrupts::EndBySignal(sig);
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

Status ExitStatusToError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    int code = WEXITSTATUS(waitStatus);
    if (code == 0) return Ok();
    return Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string message = "signal: " + SignalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) message += " (core dumped)";
    return Fail(message);
  }
  return Fail("exit status -1");
}

Result<Subprocess> Subprocess::Start(const std::string& path, const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, const Output& output) {
  const Output::Kind kind = output.kind();
  const bool captured = kind != Output::Kind::kConsole;
  int pipeFds[2] = {-1, -1};
  if (captured && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + SystemReason(errno));
  }
  SpawnSettings settings;
  settings.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (kind == Output::Kind::kCaptured || kind == Output::Kind::kStdoutOnly) settings.Dup(pipeFds[1], STDOUT_FILENO);
  if (kind == Output::Kind::kCaptured || kind == Output::Kind::kErrorLines) settings.Dup(pipeFds[1], STDERR_FILENO);
  if (kind == Output::Kind::kStdoutOnly) settings.Open(STDERR_FILENO, "/dev/null", O_WRONLY);
  settings.EmptySignalMask();
  auto cArgv = CStrings(argv);
  auto cEnv = CStrings(env);
  pid_t pid = -1;
  int err = settings.error();
  if (err == 0) {
    // From here a signal to us is passed on to the child (see interrupts.h).
    const bool tracked = interrupts::ChildStarting();
    err = ::posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(), cArgv.data(),
                        cEnv.data());
    if (tracked) interrupts::ChildStarted(err == 0 ? pid : -1);
  }
  if (captured) ::close(pipeFds[1]);
  if (err != 0) {
    if (captured) ::close(pipeFds[0]);
    return Fail("fork/exec " + path + ": " + SystemReason(err));
  }
  return Subprocess(pid, pipeFds[0]);
}

Subprocess::Subprocess(Subprocess&& other) noexcept : pid_(other.pid_), outputFd_(other.outputFd_) {
  other.pid_ = -1;
  other.outputFd_ = -1;
}

Subprocess::~Subprocess() {
  if (outputFd_ >= 0) ::close(outputFd_);
  outputFd_ = -1;
  if (pid_ > 0) (void)Wait();
}

// The waits below hold the cleanup signals back and let them in only while
// they sleep in Poll, so a signal passed on to the child is always noticed
// at the top of the loop, before the next sleep.

void Subprocess::Drain(const std::function<void(std::string_view)>& onChunk) {
  if (outputFd_ < 0) return;
  const interrupts::HeldSignals held;
  std::string chunk;
  for (;;) {
    if (const int sig = interrupts::PendingSignal()) StopAfterSignal(pid_, outputFd_, sig, kChildGrace);
    pollfd watch{outputFd_, POLLIN, 0};
    if (held.Poll(&watch, 1, -1) <= 0) continue;
    chunk.clear();
    if (!ReadSome(outputFd_, chunk)) break;
    if (!chunk.empty()) onChunk(chunk);
  }
  ::close(outputFd_);
  outputFd_ = -1;
}

std::string Subprocess::ReadOutput() {
  std::string text;
  Drain([&text](std::string_view chunk) { text.append(chunk); });
  return text;
}

void Subprocess::ReadLines(const std::function<void(std::string_view)>& onLine) {
  LineSplitter lines(onLine);
  Drain([&lines](std::string_view chunk) { lines.Add(chunk); });
  lines.Finish();
}

Status Subprocess::Wait() {
  // Without a child of ours, waitpid would take any other one.
  if (pid_ <= 0) return Fail("wait: " + SystemReason(ECHILD));
  const PidFd pidfd(pid_);
  const interrupts::HeldSignals held;
  for (;;) {
    if (const int sig = interrupts::PendingSignal()) StopAfterSignal(pid_, outputFd_, sig, kChildGrace);
    if (std::optional<Reaped> reaped = TryReap(pid_)) {
      interrupts::ChildEnded(std::exchange(pid_, -1));
      return std::move(reaped->status);
    }
    if (pidfd.get() >= 0) {
      pollfd watch{pidfd.get(), POLLIN, 0};
      held.Poll(&watch, 1, -1);
    } else {
      held.Poll(nullptr, 0, static_cast<int>(kReapTick.count()));
    }
  }
}

namespace {

constexpr std::string_view kKilledAfter = "killed after ";
constexpr std::string_view kTimeLimit = " time limit";

}  // namespace

bool RanOutOfTime(const base::Error& error) {
  const base::Error* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  const std::string& message = innermost->message();
  return message.starts_with(kKilledAfter) && message.ends_with(kTimeLimit);
}

Subprocess::Finished Subprocess::FinishWithin(const TimeLimit& bound,
                                              const std::function<void(std::string_view)>& onLine) {
  const Clock::time_point deadline = Clock::now() + bound.limit;
  const PidFd pidfd(pid_);
  const interrupts::HeldSignals held;
  std::string text;
  LineSplitter lines(onLine);
  std::optional<Reaped> reaped;

  // Read and watch for the end at the same time: a child blocked on a full
  // pipe would otherwise never end, and one that never closes its output
  // must not keep us past the deadline.
  while (!reaped || outputFd_ >= 0) {
    if (!reaped) {
      if (const int sig = interrupts::PendingSignal()) StopAfterSignal(pid_, outputFd_, sig, bound.grace);
      reaped = TryReap(pid_);
      if (reaped) interrupts::ChildEnded(pid_);
    }
    if (reaped && outputFd_ < 0) break;
    if (Clock::now() >= deadline) break;

    std::array<pollfd, 2> watch{};
    nfds_t count = 0;
    if (outputFd_ >= 0) watch[count++] = {outputFd_, POLLIN, 0};
    const bool watchChild = !reaped && pidfd.get() >= 0;
    if (watchChild) watch[count++] = {pidfd.get(), POLLIN, 0};
    std::optional<std::chrono::milliseconds> cap;
    if (!reaped && pidfd.get() < 0) cap = kReapTick;
    if (held.Poll(watch.data(), count, PollTimeout(deadline, cap)) <= 0) continue;

    if (outputFd_ >= 0 && watch[0].revents != 0 && !ReadSome(outputFd_, text)) {
      ::close(outputFd_);
      outputFd_ = -1;
    }
    if (onLine) {
      lines.Add(text);
      text.clear();
    }
  }
  lines.Finish();

  const bool outputOpen = outputFd_ >= 0;
  // Whoever still writes into the pipe after this gets SIGPIPE or EPIPE.
  if (outputOpen) {
    ::close(outputFd_);
    outputFd_ = -1;
  }
  const pid_t pid = pid_;
  pid_ = -1;
  const std::string limit = DescribeLimit(bound.limit);
  if (!reaped) {
    ::kill(pid, SIGTERM);
    ReapWithin(pid, pidfd, bound.grace);
    interrupts::ChildEnded(pid);
    return {std::move(text), Fail(std::string(kKilledAfter) + limit + std::string(kTimeLimit))};
  }
  if (outputOpen) return {std::move(text), Fail("output still open after " + limit + " time limit")};
  return {std::move(text), std::move(reaped->status)};
}

}  // namespace yorlix::sys
