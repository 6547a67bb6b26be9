#include "kube/kubectl_runner.h"

#include "kube/kubeconfig.h"
#include "sys/environment.h"

namespace yorlix {

std::vector<std::string> ChildEnvironment(const std::string& name) {
  std::vector<std::string> env = CurrentEnvironment();
  if (name == "kubectl") {
    if (std::string kubeconfig = findKubeconfig(); !kubeconfig.empty()) {
      env.push_back("KUBECONFIG=" + kubeconfig);
    }
  }
  return ReduceEnvironment(env);
}

// The environment is settled before the program is looked up, so discovery's
// note shows even when kubectl cannot be found.
CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                       const std::optional<TimeLimit>& limit) {
  return RunProgram(name, args, ChildEnvironment(name), limit);
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                            const std::optional<TimeLimit>& limit) {
  return RunProgramStreamed(name, args, ChildEnvironment(name), limit);
}

}  // namespace yorlix
