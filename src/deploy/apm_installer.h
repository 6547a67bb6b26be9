#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "deploy/config.h"
#include "deploy/installer_io.h"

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
  // the manifest, waits for the agent and prints its status. Refuses to
  // apply into the agent's namespace while it is being deleted. Fails also
  // when the wait ran out and the cluster says the agent cannot start: a pod
  // that cannot, a replica set whose pods it refuses to create, or a
  // Deployment that is gone.
  base::Status Deploy();

 private:
  base::Result<std::string> GetClusterName();
  base::Status WaitForDeployment();
  bool NamespaceBeingDeleted();
  std::string WhyAgentCannotStart();
  void ShowStatus();

  Config* config_;  // not owned
  InstallerIO* io_;
  std::unique_ptr<InstallerIO> ownedIo_;  // empty when io_ is not the installer's own
};

// An installer that works on the real cluster and gateway.
APMInstaller NewAPMInstaller(Config* cfg);

}  // namespace yorlix::deploy
