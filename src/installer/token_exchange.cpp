#include "installer/token_exchange.h"

#include "installer/config.h"

namespace yorlix {

// Placeholder until the HTTPS exchange is built: a key pair must never lead
// to a silent deployment without a token.
Status Config::ResolveGatewayToken() {
  if (ApiKeyID.empty() || !GatewayToken.empty()) return Ok();
  return Fail("failed to exchange API key for token: the API key exchange is not available in this build");
}

}  // namespace yorlix
