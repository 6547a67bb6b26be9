#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

namespace yorlix::kube {

// Runs `name` with `args`, its output handled as `output` says (see
// sys::RunProgram). A child named exactly "kubectl" gets the kubeconfig
// that discovery picks, `explicitKubeconfig` (the --kubeconfig path, empty
// when none was given) first, in its environment.
sys::CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                            const std::string& explicitKubeconfig, const sys::Output& output,
                            const std::optional<sys::TimeLimit>& limit = std::nullopt);

// The environment a child named `name` starts with: ours, without the
// credential variables (sys/credential_variables.h), plus for kubectl the
// kubeconfig discovery picks with `explicitKubeconfig` first.
std::vector<std::string> ChildEnvironment(const std::string& name, const std::string& explicitKubeconfig);

}  // namespace yorlix::kube
