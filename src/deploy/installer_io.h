// Everything the deployment does beyond its own process and its private
// directory goes through here, so the flow can be run against a script.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

  // Standard output and standard error captured together, in the order
  // kubectl wrote them.
  virtual sys::CapturedRun RunKubectlCaptured(const std::vector<std::string>& args,
                                              const std::optional<sys::TimeLimit>& limit) = 0;

  // Standard output captured alone; standard error is discarded unseen.
  virtual sys::CapturedRun RunKubectlStdoutOnly(const std::vector<std::string>& args,
                                                const std::optional<sys::TimeLimit>& limit) = 0;

  // kubectl writing straight to our own console.
  virtual base::Status RunKubectlStreamed(const std::vector<std::string>& args,
                                          const std::optional<sys::TimeLimit>& limit) = 0;

  // kubectl with its standard output on our own console and each line of
  // its standard error, as soon as it has arrived, written to ours as
  // `filter` turns it; no time limit.
  virtual base::Status RunKubectlErrorsFiltered(const std::vector<std::string>& args,
                                                const std::function<std::string(std::string_view)>& filter) = 0;

  // Trades an API key pair for a gateway token; prints nothing.
  virtual base::Result<std::string> ExchangeToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                                  const std::string& apiKeySecret) = 0;

  virtual void Pause(std::chrono::seconds duration) = 0;
};

// The real boundaries: kubectl with the discovered kubeconfig, HTTPS to the
// gateway, and the clock. Stateless, shared by every installer.
InstallerIO& SystemInstallerIO();

}  // namespace yorlix::deploy
