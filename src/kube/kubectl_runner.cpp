#include "kube/kubectl_runner.h"

#include "kube/kubeconfig.h"
#include "sys/credential_variables.h"
#include "sys/environment.h"

namespace yorlix::kube {

using base::Status;

std::vector<std::string> ChildEnvironment(const std::string& name) {
  std::vector<std::string> env = sys::WithoutVariables(sys::CurrentEnvironment(), sys::kCredentialVariables);
  if (name == "kubectl") {
    if (std::string kubeconfig = findKubeconfig(); !kubeconfig.empty()) {
      env.push_back("KUBECONFIG=" + kubeconfig);
    }
  }
  return sys::ReduceEnvironment(env);
}

// The environment is settled before the program is looked up, so discovery's
// note shows even when kubectl cannot be found.
sys::CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                            const std::optional<sys::TimeLimit>& limit) {
  return sys::RunProgram(name, args, ChildEnvironment(name), limit);
}

sys::CapturedRun RunCommandStdoutOnly(const std::string& name, const std::vector<std::string>& args,
                                      const std::optional<sys::TimeLimit>& limit) {
  return sys::RunProgramStdoutOnly(name, args, ChildEnvironment(name), limit);
}

Status RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                            const std::optional<sys::TimeLimit>& limit) {
  return sys::RunProgramStreamed(name, args, ChildEnvironment(name), limit);
}

Status RunCommandErrorLines(const std::string& name, const std::vector<std::string>& args,
                            const std::function<void(std::string_view)>& onErrorLine) {
  return sys::RunProgramErrorLines(name, args, ChildEnvironment(name), onErrorLine);
}

}  // namespace yorlix::kube
