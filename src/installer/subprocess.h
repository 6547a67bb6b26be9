#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "installer/error.h"

namespace yorlix {

// One started child program. Standard input is always /dev/null; its output
// either goes to our own standard streams or into one pipe shared by its
// standard output and standard error, so captured text keeps the order in
// which the child wrote it.
class Subprocess {
 public:
  enum class Output { kInherit, kCapture };

  // `path` is the program to run as found by LookPath; `argv` includes
  // argv[0]; `env` replaces the environment entirely.
  static Result<Subprocess> Start(const std::string& path, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, Output output);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess();

  // Reads the shared output pipe to its end (nothing in kInherit mode).
  std::string ReadOutput();

  // Waits for the child to end: success for exit status 0, else
  // "exit status N" or "signal: <name>" with " (core dumped)" when it left one.
  Status Wait();

 private:
  Subprocess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}

  pid_t pid_ = -1;
  int outputFd_ = -1;
};

// "exit status N" / "signal: <name>[ (core dumped)]" for a wait status, or
// success for a clean exit.
Status ExitStatusToError(int waitStatus);

}  // namespace yorlix
