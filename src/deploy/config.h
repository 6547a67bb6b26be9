#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace yorlix::deploy {

// Trades an API key pair for a gateway token at the gateway.
using TokenExchange = std::function<base::Result<std::string>(
    const std::string& gatewayIP, const std::string& apiKeyID, const std::string& apiKeySecret)>;

// The installer's settings for one run, filled by the front end. Mode,
// EnableEBPF, EnableTrivy, OtelVersion, InstallDir and ConfigDir are carried
// for completeness and read by nothing.
struct Config {
  std::string GatewayIP;
  std::string OU;
  std::string ClusterName;
  std::string Mode;
  std::string Kubeconfig;
  bool EnableEBPF = false;
  bool EnableTrivy = false;
  std::string OtelVersion;
  std::string InstallDir;
  std::string ConfigDir;
  std::string GatewayToken;
  std::string ApiKeyID;
  std::string ApiKeySecret;

  // Trades the API key pair for a gateway token when one is needed and none
  // was given, storing it in GatewayToken; a token with white space or a
  // control character in it is refused.
  base::Status ResolveGatewayToken();

  // The same through `exchange` instead of the real gateway.
  base::Status ResolveGatewayToken(const TokenExchange& exchange);
};

}  // namespace yorlix::deploy
