/*
 * Trades an API key for a gateway token over HTTPS and stores it in the configuration.
 * FetchGatewayToken sends the request and gives each failing step its own message;
 * ResolveGatewayToken decides whether an exchange is needed and wraps any error once more.
 */
#include "installer/token_exchange.h"

#include "installer/config.h"
#include "installer/console.h"
#include "installer/https_client.h"
#include "installer/token_json.h"

namespace yorlix {

Result<std::string> FetchGatewayToken(const std::string& gatewayIP,
                                      const std::string& apiKeyID,
                                      const std::string& apiKeySecret) {
  const std::string url = "https://" + gatewayIP + "/api/corvana/v1/api-keys/token";
  const std::string body = EncodeTokenRequest(apiKeyID, apiKeySecret);

  auto answer = PostJSON(url, body);
  if (!answer) {
    HttpsFailure& failure = answer.error();
    if (failure.stage == HttpsFailure::Stage::kBodyRead) {
      return Fail("failed to read token response", std::move(failure.error));
    }
    return Fail("token exchange request failed", std::move(failure.error));
  }
  // Only 200 counts as success; a 201 would also become an error, with the answer's body in the
  // message.
  if (answer->status != 200) {
    return Fail("token exchange returned " + std::to_string(answer->status) + ": " + answer->body);
  }
  auto token = DecodeTokenResponse(answer->body);
  if (!token) return Fail("failed to parse token response", std::move(token).error());
  // An answer without a token decodes to the empty text, so it has to be refused separately.
  if (token->empty()) return Fail("token exchange returned empty token");
  return token;
}

Status Config::ResolveGatewayToken() {
  // Does nothing without a key ID or when a token is already present, so a repeated call after
  // success sends no second request.
  if (ApiKeyID.empty() || !GatewayToken.empty()) return Ok();
  console::OutLine("Exchanging API key for gateway token...");
  auto token = FetchGatewayToken(GatewayIP, ApiKeyID, ApiKeySecret);
  if (!token) return Fail("failed to exchange API key for token", std::move(token).error());
  // Assigned only on success; a failed exchange leaves the token empty.
  GatewayToken = std::move(*token);
  console::OutLine("Gateway token obtained successfully");
  return Ok();
}

}  // namespace yorlix
