#include "deploy/config.h"

#include "base/strings.h"
#include "gateway/token_exchange.h"
#include "sys/console.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Status;

Status Config::ResolveGatewayToken() { return ResolveGatewayToken(gateway::FetchGatewayToken); }

Status Config::ResolveGatewayToken(const TokenExchange& exchange) {
  if (apiKeyID.empty() || !gatewayToken.empty()) return Ok();
  sys::console::OutLine("Exchanging API key for gateway token...");
  auto token = exchange(gatewayIP, apiKeyID, apiKeySecret);
  if (!token) return Fail("failed to exchange API key for token", std::move(token).error());
  // Refused like a token given on the command line, and before anything is
  // applied: such a token can never authenticate the agent.
  if (base::HasSpaceOrControl(*token)) {
    return Fail("the gateway returned a token with white space or control characters");
  }
  gatewayToken = std::move(*token);
  sys::console::OutLine("Gateway token obtained successfully");
  return Ok();
}

}  // namespace yorlix::deploy
