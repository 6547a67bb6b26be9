#include "deploy/installer_io.h"

#include <thread>

#include "gateway/token_exchange.h"
#include "kube/kubectl_runner.h"
#include "sys/console.h"

namespace yorlix::deploy {

namespace {

constexpr char kKubectl[] = "kubectl";

class SystemIO final : public InstallerIO {
 public:
  sys::CapturedRun RunKubectlCaptured(const std::vector<std::string>& args,
                                      const std::optional<sys::TimeLimit>& limit) override {
    return kube::RunCommand(kKubectl, args, limit);
  }

  sys::CapturedRun RunKubectlStdoutOnly(const std::vector<std::string>& args,
                                        const std::optional<sys::TimeLimit>& limit) override {
    return kube::RunCommandStdoutOnly(kKubectl, args, limit);
  }

  base::Status RunKubectlStreamed(const std::vector<std::string>& args,
                                  const std::optional<sys::TimeLimit>& limit) override {
    return kube::RunCommandWithOutput(kKubectl, args, limit);
  }

  base::Status RunKubectlErrorsFiltered(const std::vector<std::string>& args,
                                        const std::function<std::string(std::string_view)>& filter) override {
    return kube::RunCommandErrorLines(kKubectl, args,
                                      [&filter](std::string_view line) { sys::console::Err(filter(line)); });
  }

  base::Result<std::string> ExchangeToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                          const std::string& apiKeySecret) override {
    return gateway::FetchGatewayToken(gatewayIP, apiKeyID, apiKeySecret);
  }

  void Pause(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

InstallerIO& SystemInstallerIO() {
  static SystemIO io;
  return io;
}

}  // namespace yorlix::deploy
