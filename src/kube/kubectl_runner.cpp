#include "kube/kubectl_runner.h"

#include "kube/kubeconfig.h"
#include "sys/credential_variables.h"
#include "sys/environment.h"

namespace yorlix::kube {

std::vector<std::string> ChildEnvironment(const std::string& name, const std::string& explicitKubeconfig) {
  std::vector<std::string> env = sys::WithoutVariables(sys::CurrentEnvironment(), sys::kCredentialVariables);
  if (name == "kubectl") {
    if (std::string kubeconfig = FindKubeconfig(explicitKubeconfig); !kubeconfig.empty()) {
      env.push_back("KUBECONFIG=" + kubeconfig);
    }
  }
  return sys::ReduceEnvironment(env);
}

// The environment is settled before the program is looked up, so discovery's
// note shows even when kubectl cannot be found.
sys::CapturedRun RunCommand(const std::string& name, const std::vector<std::string>& args,
                            const std::string& explicitKubeconfig, const sys::Output& output,
                            const std::optional<sys::TimeLimit>& limit) {
  return sys::RunProgram(name, args, ChildEnvironment(name, explicitKubeconfig), output, limit);
}

}  // namespace yorlix::kube
