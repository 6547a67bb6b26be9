#include "kube/kubeconfig.h"

#include "sys/console.h"
#include "sys/environment.h"
#include "sys/files.h"

namespace yorlix::kube {

KubeconfigSources KubeconfigSources::FromProcess(const std::string& explicitPath) {
  return KubeconfigSources{
      .explicitPath = explicitPath,
      .kubeconfigEnv = sys::GetEnv("KUBECONFIG"),
      .sudoUser = sys::GetEnv("SUDO_USER"),
      .sudoHome = sys::GetEnv("SUDO_HOME"),
      .home = sys::GetEnv("HOME"),
      .systemPaths = {"/etc/kubernetes/admin.conf", "/root/.kube/config"},
      .serviceHost = sys::GetEnv("KUBERNETES_SERVICE_HOST"),
  };
}

namespace {

// A KUBECONFIG holding a ':' that is not itself a file's name is a list.
bool IsList(const std::string& kubeconfigEnv) { return kubeconfigEnv.find(':') != std::string::npos; }

}  // namespace

KubeconfigChoice ChooseKubeconfig(const KubeconfigSources& s) {
  const std::string kSuffix = "/.kube/config";
  auto exists = [](const std::string& p) { return !p.empty() && sys::FileExists(p); };

  if (exists(s.explicitPath)) return {s.explicitPath, false};
  if (exists(s.kubeconfigEnv)) return {s.kubeconfigEnv, false};
  // A list of files is the operator's own kubectl setup: kubectl merges them
  // itself, and any single file chosen here would be another cluster.
  if (IsList(s.kubeconfigEnv)) return {};
  if (!s.sudoUser.empty()) {
    if (!s.sudoHome.empty() && exists(s.sudoHome + kSuffix)) return {s.sudoHome + kSuffix, true};
    std::string userConfig = "/home/" + s.sudoUser + kSuffix;
    if (exists(userConfig)) return {userConfig, true};
  }
  if (!s.home.empty() && exists(s.home + kSuffix)) return {s.home + kSuffix, false};
  for (const auto& path : s.systemPaths) {
    if (exists(path)) return {path, false};
  }
  return {};
}

std::string MissingFileInKubeconfigVariable() {
  std::string path = sys::GetEnv("KUBECONFIG");
  if (path.empty() || IsList(path) || sys::FileExists(path)) return {};
  return path;
}

std::string NoKubeconfigNote(const KubeconfigSources& s) {
  if (!s.explicitPath.empty() || !s.kubeconfigEnv.empty() || !s.serviceHost.empty()) return {};
  if (!ChooseKubeconfig(s).path.empty()) return {};
  // Without it kubectl goes to localhost:8080 and its error points at
  // anything but the missing file; the list shows where one would be found.
  const std::string kSuffix = "/.kube/config";
  std::vector<std::string> looked;
  if (!s.sudoUser.empty()) {
    if (!s.sudoHome.empty()) looked.push_back(s.sudoHome + kSuffix);
    looked.push_back("/home/" + s.sudoUser + kSuffix);
  }
  if (!s.home.empty()) looked.push_back(s.home + kSuffix);
  looked.insert(looked.end(), s.systemPaths.begin(), s.systemPaths.end());
  std::string note = "No kubeconfig found (looked for --kubeconfig, KUBECONFIG";
  for (const std::string& path : looked) note += ", " + path;
  return note + "): kubectl will use its own defaults";
}

std::string FindKubeconfig(const std::string& explicitPath) {
  KubeconfigChoice choice = ChooseKubeconfig(KubeconfigSources::FromProcess(explicitPath));
  if (choice.fromSudoUser) sys::console::ErrLine("[INFO] Using kubeconfig from sudo user: " + choice.path);
  return choice.path;
}

}  // namespace yorlix::kube
