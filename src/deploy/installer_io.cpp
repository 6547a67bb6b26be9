/*
 * Carries out the installer's outside calls for real: kubectl runs through the kube runner, the
 * token exchange goes to the gateway, and a pause blocks the calling thread.
 */
#include "deploy/installer_io.h"

#include <thread>
#include <utility>

#include "gateway/token_exchange.h"
#include "kube/kubectl_runner.h"

namespace yorlix::deploy {

namespace {

constexpr char kKubectl[] = "kubectl";

class SystemIO final : public InstallerIO {
 public:
  explicit SystemIO(std::string explicitKubeconfig) : explicitKubeconfig_(std::move(explicitKubeconfig)) {}

  sys::CapturedRun RunKubectl(const std::vector<std::string>& args, const sys::Output& output,
                              const std::optional<sys::TimeLimit>& limit) override {
    // The kubeconfig path travels beside `args`, not inside them, so callers need not add it; an
    // empty path leaves the choice to discovery.
    return kube::RunCommand(kKubectl, args, explicitKubeconfig_, output, limit);
  }

  base::Result<std::string> ExchangeToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                          const std::string& apiKeySecret) override {
    return gateway::FetchGatewayToken(gatewayIP, apiKeyID, apiKeySecret);
  }

  void Pause(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // Const, so each kubectl run gets the same path.
  const std::string explicitKubeconfig_;
};

}  // namespace

std::unique_ptr<InstallerIO> SystemInstallerIO(std::string explicitKubeconfig) {
  return std::make_unique<SystemIO>(std::move(explicitKubeconfig));
}

}  // namespace yorlix::deploy
