#pragma once

#include <string>

#include "base/error.h"
#include "deploy/config.h"

namespace yorlix::deploy {

// Installs the agent into the cluster that kubectl reaches.
class APMInstaller {
 public:
  explicit APMInstaller(Config* cfg) : config(cfg) {}

  // Settles the cluster name, resolves the gateway token, renders and applies
  // the manifest, waits for the agent and prints its status.
  base::Status Deploy();

 private:
  base::Result<std::string> getClusterName();
  base::Status waitForDeployment();
  void showStatus();

  Config* config;  // not owned
};

APMInstaller NewAPMInstaller(Config* cfg);

}  // namespace yorlix::deploy
