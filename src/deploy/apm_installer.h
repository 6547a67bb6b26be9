#pragma once

#include <string>

#include "base/error.h"
#include "deploy/config.h"
#include "deploy/installer_io.h"

namespace yorlix::deploy {

// Installs the agent into the cluster that kubectl reaches.
class APMInstaller {
 public:
  // `io` carries every kubectl run, the token exchange and the pauses; it
  // must outlive the installer.
  APMInstaller(Config* cfg, InstallerIO* io) : config(cfg), io_(io) {}

  // Settles the cluster name, resolves the gateway token, renders and applies
  // the manifest, waits for the agent and prints its status. Refuses to
  // apply into the agent's namespace while it is being deleted. Fails also
  // when the wait ran out and the cluster says the agent cannot start: a pod
  // that cannot, a replica set whose pods it refuses to create, or a
  // Deployment that is gone.
  base::Status Deploy();

 private:
  base::Result<std::string> getClusterName();
  base::Status waitForDeployment();
  bool namespaceBeingDeleted();
  std::string whyAgentCannotStart();
  void showStatus();

  Config* config;  // not owned
  InstallerIO* io_;  // not owned
};

// An installer that works on the real cluster and gateway.
APMInstaller NewAPMInstaller(Config* cfg);

}  // namespace yorlix::deploy
