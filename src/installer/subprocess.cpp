/*
 * Starts a child with posix_spawn, collects its output through an optional pipe and turns its wait
 * status into a success or a message. The object owns the process id and the pipe's read end, with
 * -1 meaning nothing owned. When capturing, call ReadOutput before Wait, or a child blocked on a
 * full pipe never ends.
 */
#include "installer/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace yorlix {
namespace {

// Lower-case signal descriptions, as operators know them from shells.
std::string SignalName(int sig) {
  // Indexed by signal number in Linux's common order, so 15 gives "terminated". Numbers outside
  // the table, such as 34, become "signal 34".
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap",
      "aborted", "bus error", "floating point exception", "killed", "user defined signal 1",
      "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock", "terminated",
      "stack fault", "child exited", "continued", "stopped (signal)", "stopped",
      "stopped (tty input)", "stopped (tty output)", "urgent I/O condition",
      "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
      "profiling timer expired", "window changed", "I/O possible", "power failure",
      "bad system call"};
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}


// The pointers borrow from `texts`, which must outlive the result and stay unchanged. posix_spawn
// finds the end of the array by the final null.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Ties destruction of the actions to scope, so both the error return and the normal one in Start
// release them.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Status ExitStatusToError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    // The raw status is encoded: on Linux 256 means exit code 1, and 9 means killed by signal 9.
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
                                     const std::vector<std::string>& env, Output output) {
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's original ends out of programs we start. The dup2 copies made
  // below lack the flag, so the child's standard output and error stay open.
  if (output == Output::kCapture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Fail("pipe: " + SystemReason(errno));
  }
  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::kCapture) {
    posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDERR_FILENO);
  }
  auto cArgv = CStrings(argv);
  auto cEnv = CStrings(env);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, cArgv.data(), cEnv.data());
  // Our copy of the write end must go, or ReadOutput would never see the end of the pipe.
  if (output == Output::kCapture) ::close(pipeFds[1]);
  // posix_spawn returns the error number itself and does not report through errno.
  if (err != 0) {
    if (output == Output::kCapture) ::close(pipeFds[0]);
    return Fail("fork/exec " + path + ": " + SystemReason(err));
  }
  return Subprocess(pid, pipeFds[0]);
}

Subprocess::Subprocess(Subprocess&& other) noexcept : pid_(other.pid_), outputFd_(other.outputFd_) {
  // Clearing the source keeps its destructor from closing the pipe or reaping the child a second
  // time.
  other.pid_ = -1;
  other.outputFd_ = -1;
}

Subprocess::~Subprocess() {
  // Closing the pipe first makes a child stuck writing fail instead of blocking, so the wait below
  // can finish. That wait reaps the child and lasts until it exits.
  if (outputFd_ >= 0) ::close(outputFd_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Subprocess::ReadOutput() {
  std::string text;
  if (outputFd_ < 0) return text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(outputFd_);
  outputFd_ = -1;
  return text;
}

Status Subprocess::Wait() {
  int status = 0;
  pid_t pid = pid_;
  // Given up before waiting, so the destructor does not wait again for a reaped id. Call this once
  // per child.
  pid_ = -1;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + SystemReason(errno));
  }
  return ExitStatusToError(status);
}

}  // namespace yorlix
