#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace yorlix::deploy {

// Trades an API key pair for a gateway token at the gateway.
using TokenExchange = std::function<base::Result<std::string>(
    const std::string& gatewayIP, const std::string& apiKeyID, const std::string& apiKeySecret)>;

// The installer's settings for one run, filled by the front end.
struct Config {
  std::string gatewayIP;
  std::string ou;
  std::string clusterName;  // empty: detected
  std::string kubeconfig;   // --kubeconfig; empty: discovered
  std::string gatewayToken;
  std::string apiKeyID;
  std::string apiKeySecret;

  // Trades the API key pair for a gateway token when one is needed and none
  // was given, storing it in gatewayToken; a token with white space or a
  // control character in it is refused.
  base::Status ResolveGatewayToken();

  // The same through `exchange` instead of the real gateway.
  base::Status ResolveGatewayToken(const TokenExchange& exchange);
};

}  // namespace yorlix::deploy
