#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

// Runs `name` with `args`, its output handled as `output` says (see
// sys::RunProgram). A child named exactly "kubectl" gets the discovered
// kubeconfig in its environment.
sys::CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args, const sys::Output& output,
                            const std::optional<sys::TimeLimit>& limit = std::nullopt);

// The environment a child named `name` starts with: ours, without the
// credential variables (sys/credential_variables.h), plus the discovered kubeconfig for kubectl.
std::vector<std::string> ChildEnvironment(const std::string& name);

}  // namespace yorlix::kube
