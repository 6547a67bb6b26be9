#pragma once

#include <string>
#include <vector>

namespace yorlix::kube {

// Everything kubeconfig discovery looks at, so tests can supply their own.
struct KubeconfigSources {
  std::string explicitPath;  // --kubeconfig
  std::string kubeconfigEnv; // KUBECONFIG: one path, or a ':'-separated list
  std::string sudoUser;      // SUDO_USER
  std::string sudoHome;      // SUDO_HOME
  std::string home;          // HOME
  std::vector<std::string> systemPaths;
  std::string serviceHost{};  // KUBERNETES_SERVICE_HOST: set inside a pod

  // The real sources: `explicitPath` (the --kubeconfig path, empty when none
  // was given), the environment as it is now and the cluster-admin
  // locations of a control-plane host.
  static KubeconfigSources FromProcess(const std::string& explicitPath);
};

struct KubeconfigChoice {
  std::string path;  // empty: the child keeps our environment as it is
  bool fromSudoUser = false;
};

// Tries the candidates in order and takes the first that exists. A KUBECONFIG
// that is no existing file but holds a ':' is a list for kubectl to merge:
// unless the explicit path exists, nothing is chosen then.
KubeconfigChoice ChooseKubeconfig(const KubeconfigSources& sources);

// The path KUBECONFIG names when it is one file (no list) that does not
// exist, else empty. Such a path is a mistake to refuse, not a candidate to
// pass over: the operator's own kubectl fails on it too.
std::string MissingFileInKubeconfigVariable();

// The line that says discovery found nothing at all: no --kubeconfig, no
// KUBECONFIG and none of the files, which it names in the order it looked.
// Empty when something was found or given, and inside a pod, where kubectl
// falls back to the pod's service account as it should.
std::string NoKubeconfigNote(const KubeconfigSources& sources);

// Discovery for one kubectl child, `explicitPath` being the --kubeconfig
// path or empty: the chosen path, or empty. Announces on standard error
// when the invoking sudo user's file is taken, since that choice is the one
// an operator may not expect.
std::string FindKubeconfig(const std::string& explicitPath);

}  // namespace yorlix::kube
