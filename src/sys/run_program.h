// Starting a program by name with a given environment and collecting its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/subprocess.h"

namespace yorlix::sys {

struct CapturedRun {
  std::string output;  // what was captured: empty for Output::Console and Output::ErrorLinesThrough
  base::Status status;
};

// Runs `name`, found on our own PATH (see LookPath), with `args` and exactly
// the environment `env`, its output handled as `output` says; captured text
// is returned also when the child fails. Without a time limit the run waits
// as long as the child takes; with one, see Subprocess::FinishWithin.
CapturedRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const Output& output,
                       const std::optional<TimeLimit>& limit = std::nullopt);

}  // namespace yorlix::sys
