// Starting a program by name with a given environment and collecting its end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/subprocess.h"

namespace yorlix::sys {

struct CapturedRun {
  std::string output;  // standard output and standard error, interleaved, unless said otherwise
  base::Status status;
};

// Runs `name`, found on our own PATH (see LookPath), with `args` and exactly
// the environment `env`, and captures what it prints; the text is returned
// also when the child fails. Without a time limit the run waits as long as
// the child takes; with one, see Subprocess::FinishWithin.
CapturedRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::optional<TimeLimit>& limit);

// The same, capturing the child's standard output only; its standard error
// goes to the null device.
CapturedRun RunProgramStdoutOnly(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::optional<TimeLimit>& limit);

// The same, with the child on our own standard output and standard error.
base::Status RunProgramStreamed(const std::string& name, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::optional<TimeLimit>& limit);

// The same, without a time limit, with the child on our own standard output
// and each line of its standard error handed to `onErrorLine` as soon as it
// has arrived (see Subprocess::ReadLines).
base::Status RunProgramErrorLines(const std::string& name, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  const std::function<void(std::string_view)>& onErrorLine);

}  // namespace yorlix::sys
