// Everything the deployment does beyond its own process and its private
// directory goes through here, so the flow can be run against a script.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

namespace yorlix::deploy {

// The installer's I/O boundaries: the kubectl runs, the gateway's token
// exchange and the pause between readiness queries. Each kubectl call takes
// the arguments after the program name.
class InstallerIO {
 public:
  virtual ~InstallerIO() = default;

  // kubectl with `args`, its output handled as `output` says (see
  // sys::RunProgram), bounded by `limit` when one is given.
  virtual sys::CapturedRun RunKubectl(const std::vector<std::string>& args, const sys::Output& output,
                                      const std::optional<sys::TimeLimit>& limit) = 0;

  // Trades an API key pair for a gateway token; prints nothing.
  virtual base::Result<std::string> ExchangeToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                                  const std::string& apiKeySecret) = 0;

  virtual void Pause(std::chrono::seconds duration) = 0;
};

// The real boundaries: kubectl with the kubeconfig discovery picks,
// `explicitKubeconfig` (the --kubeconfig path, empty when none was given)
// first, HTTPS to the gateway, and the clock.
std::unique_ptr<InstallerIO> SystemInstallerIO(std::string explicitKubeconfig);

}  // namespace yorlix::deploy
