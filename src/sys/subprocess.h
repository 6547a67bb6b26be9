#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace yorlix::sys {

// How long a child that was asked to end (SIGTERM at its time limit, or the
// signal passed on to it when we are interrupted) may take before SIGKILL.
inline constexpr std::chrono::milliseconds kChildGrace = std::chrono::seconds(5);

// How long a child may run before it is asked to end (SIGTERM), and how long
// after that, or after a signal passed on to it, until it is forced to
// (SIGKILL). A child waited for without a limit gets kChildGrace.
struct TimeLimit {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds grace = kChildGrace;
};

// What becomes of a child's output, one of four ways. Standard input is
// always /dev/null.
class Output {
 public:
  enum class Kind { kCaptured, kStdoutOnly, kConsole, kErrorLines };
  using LineFilter = std::function<std::string(std::string_view)>;

  // Standard output and standard error into one pipe, so the captured text
  // keeps the order in which the child wrote it.
  static Output Captured() { return Output(Kind::kCaptured, {}); }

  // Standard output alone into the pipe, standard error thrown away: for
  // answers that a warning on the error stream must not spoil and that must
  // never reach the console.
  static Output StdoutOnly() { return Output(Kind::kStdoutOnly, {}); }

  // Both on our own standard streams.
  static Output Console() { return Output(Kind::kConsole, {}); }

  // Standard output on ours, standard error into the pipe and each of its
  // lines, as soon as it has arrived, written to our standard error as
  // `filter` turns it (by RunProgram; Subprocess hands the lines over, see
  // ReadLines): for error text that must pass through us before it is shown.
  static Output ErrorLinesThrough(LineFilter filter) { return Output(Kind::kErrorLines, std::move(filter)); }

  Kind kind() const { return kind_; }
  // Empty but for kErrorLines.
  const LineFilter& filter() const { return filter_; }

 private:
  Output(Kind kind, LineFilter filter) : kind_(kind), filter_(std::move(filter)) {}

  Kind kind_;
  LineFilter filter_;
};

// One started child program. It starts with no signal blocked; a signal we
// ignore stays ignored in it (nohup). Its output is wired as `Output` says;
// reading the pipe is the caller's.
class Subprocess {
 public:
  // `path` is the program to run as found by LookPath; `argv` includes
  // argv[0]; `env` replaces the environment entirely.
  static base::Result<Subprocess> Start(const std::string& path, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const Output& output);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess();

  // Reads the output pipe to its end (nothing for Output::Console).
  std::string ReadOutput();

  // Reads the output pipe to its end, handing over each line, its line feed
  // included, as soon as it has arrived, and a last line without one when
  // the pipe ends.
  void ReadLines(const std::function<void(std::string_view)>& onLine);

  // Waits for the child to end: success for exit status 0, else
  // "exit status N" or "signal: <name>" with " (core dumped)" when it left one.
  // Here, in ReadOutput and in FinishWithin, a signal that was passed on to
  // the child ends the process once the child has gone (see interrupts.h).
  base::Status Wait();

  struct Finished {
    std::string output;  // empty for Output::Console, and when the lines were handed over
    base::Status status;
  };

  // ReadOutput and Wait in one, bounded by `bound`: once the limit has passed
  // the child gets SIGTERM, then SIGKILL after the bound's grace, and the
  // status is "killed after <limit> time limit". A child that ended in time
  // while something it started still holds the output pipe open fails with
  // "output still open after <limit> time limit", as its text may be cut.
  // With `onLine`, what arrives is handed over line by line as ReadLines
  // does, instead of being collected.
  Finished FinishWithin(const TimeLimit& bound, const std::function<void(std::string_view)>& onLine = {});

 private:
  Subprocess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

  // Reads the output pipe to its end, handing over what each read gives.
  void Drain(const std::function<void(std::string_view)>& onChunk);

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
