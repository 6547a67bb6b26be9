#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "deploy/config.h"
#include "deploy/installer_io.h"
#include "deploy/pod_startup.h"

namespace yorlix::deploy {

// Installs the agent into the cluster that kubectl reaches.
class APMInstaller {
 public:
  // `io` carries every kubectl run, the token exchange and the pauses; it
  // must outlive the installer.
  APMInstaller(Config* cfg, InstallerIO* io) : config_(cfg), io_(io) {}
  // The same with an `io` of the installer's own.
  APMInstaller(Config* cfg, std::unique_ptr<InstallerIO> io)
      : config_(cfg), io_(io.get()), ownedIo_(std::move(io)) {}

  // Settles the cluster name, resolves the gateway token, renders and applies
  // the manifest, waits for the agent and prints its status. Fails also when
  // the wait ran out and the cluster says a pod of the agent cannot start.
  base::Status Deploy();

 private:
  base::Result<std::string> GetClusterName();
  base::Status WaitForDeployment();
  std::vector<PodStartFailure> ListPodsThatCannotStart();
  void ShowStatus();

  Config* config_;  // not owned
  InstallerIO* io_;
  std::unique_ptr<InstallerIO> ownedIo_;  // empty when io_ is not the installer's own
};

// An installer that works on the real cluster and gateway.
APMInstaller NewAPMInstaller(Config* cfg);

}  // namespace yorlix::deploy
