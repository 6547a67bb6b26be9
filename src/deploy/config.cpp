#include "deploy/config.h"

#include "gateway/token_exchange.h"
#include "sys/console.h"

namespace yorlix {

Status Config::ResolveGatewayToken() {
  if (ApiKeyID.empty() || !GatewayToken.empty()) return Ok();
  console::OutLine("Exchanging API key for gateway token...");
  auto token = FetchGatewayToken(GatewayIP, ApiKeyID, ApiKeySecret);
  if (!token) return Fail("failed to exchange API key for token", std::move(token).error());
  GatewayToken = std::move(*token);
  console::OutLine("Gateway token obtained successfully");
  return Ok();
}

}  // namespace yorlix
