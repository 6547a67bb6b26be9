#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace yorlix::sys {

// How long a child that was asked to end (SIGTERM at its time limit, or the
// signal passed on to it when we are interrupted) may take before SIGKILL.
// One setting for every child, 5 seconds unless changed; tests shorten it.
std::chrono::milliseconds ChildGrace();
void SetChildGrace(std::chrono::milliseconds grace);

// How long a child may run before it is asked to end (SIGTERM), and after
// ChildGrace forced to (SIGKILL).
struct TimeLimit {
  std::chrono::milliseconds limit;
};

// One started child program. It starts with no signal blocked; a signal we
// ignore stays ignored in it (nohup). Standard input is always /dev/null; its output
// either goes to our own standard streams, or into one pipe shared by its
// standard output and standard error, so captured text keeps the order in
// which the child wrote it, or its standard output alone goes into the pipe
// while its standard error is thrown away, for answers that a warning on the
// error stream must not spoil and that must never reach the console.
class Subprocess {
 public:
  enum class Output { kInherit, kCapture, kCaptureStdout };

  // `path` is the program to run as found by LookPath; `argv` includes
  // argv[0]; `env` replaces the environment entirely.
  static base::Result<Subprocess> Start(const std::string& path, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, Output output);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess();

  // Reads the shared output pipe to its end (nothing in kInherit mode).
  std::string ReadOutput();

  // Waits for the child to end: success for exit status 0, else
  // "exit status N" or "signal: <name>" with " (core dumped)" when it left one.
  // Here, in ReadOutput and in FinishWithin, a signal that was passed on to
  // the child ends the process once the child has gone (see interrupts.h).
  base::Status Wait();

  struct Finished {
    std::string output;  // empty in kInherit mode
    base::Status status;
  };

  // ReadOutput and Wait in one, bounded by `bound`: once the limit has passed
  // the child gets SIGTERM, then SIGKILL after ChildGrace, and the
  // status is "killed after <limit> time limit". A child that ended in time
  // while something it started still holds the output pipe open fails with
  // "output still open after <limit> time limit", as its text may be cut.
  Finished FinishWithin(const TimeLimit& bound);

 private:
  Subprocess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

  pid_t pid_ = -1;
  int outputFd_ = -1;
};

// Whether `error`, or the error it was made from, is FinishWithin ending a
// child at its time limit ("killed after ...").
bool RanOutOfTime(const base::Error& error);

// "exit status N" / "signal: <name>[ (core dumped)]" for a wait status, or
// success for a clean exit.
base::Status ExitStatusToError(int waitStatus);

}  // namespace yorlix::sys
