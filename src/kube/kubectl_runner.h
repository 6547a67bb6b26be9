#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

// Runs `name` with `args` and captures what it prints; the text is returned
// also when the child fails. A child named exactly "kubectl" gets the
// discovered kubeconfig in its environment. Without a time limit the run
// waits as long as the child takes; with one, see Subprocess::FinishWithin.
sys::CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                            const std::optional<sys::TimeLimit>& limit = std::nullopt);

// RunCommand for answers read from standard output alone: what the child
// writes to standard error is thrown away, never shown.
sys::CapturedRun RunCommandStdoutOnly(const std::string& name, const std::vector<std::string>& args,
                                      const std::optional<sys::TimeLimit>& limit = std::nullopt);

// Runs `name` with `args` on our own standard output and standard error.
base::Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                                  const std::optional<sys::TimeLimit>& limit = std::nullopt);

// Runs `name` with `args` on our own standard output, handing each line of
// its standard error to `onErrorLine` as soon as it has arrived; no time
// limit.
base::Status RunCommandErrorLines(const std::string& name, const std::vector<std::string>& args,
                                  const std::function<void(std::string_view)>& onErrorLine);

// The environment a child named `name` starts with: ours, without the
// credential variables (sys/credential_variables.h), plus the discovered kubeconfig for kubectl.
std::vector<std::string> ChildEnvironment(const std::string& name);

}  // namespace yorlix::kube
