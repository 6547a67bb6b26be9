/*
 * Trades an API key pair for a bearer token in one pass: encode, post over HTTPS, decode, with
 * each failure worded after the step that failed.
 */
#include "gateway/token_exchange.h"

#include "gateway/token_json.h"
#include "http/redirect_policy.h"
#include "sys/environment.h"

namespace yorlix::gateway {

using base::Fail;
using base::Result;

Result<std::string> FetchGatewayToken(const std::string& gatewayIP,
                                      const std::string& apiKeyID,
                                      const std::string& apiKeySecret) {
  const std::string url = "https://" + gatewayIP + "/api/corvana/v1/api-keys/token";
  const std::string body = EncodeTokenRequest(apiKeyID, apiKeySecret);

  auto answer = http::PostJSON(url, body, sys::GetEnv);
  if (!answer) {
    http::HttpsFailure& failure = answer.error();
    if (failure.stage == http::HttpsFailure::Stage::kBodyRead) {
      return Fail("failed to read token response", std::move(failure.error));
    }
    return Fail("token exchange request failed", std::move(failure.error));
  }
  // Checked before decoding, so only a 200 body is ever parsed; even a 201 is an error.
  if (answer->status != 200) {
    return Fail("token exchange returned " + std::to_string(answer->status) + ": " + answer->body);
  }
  auto token = DecodeTokenResponse(answer->body);
  if (!token) return Fail("failed to parse token response", std::move(token).error());
  // `{}`, `null` and `{"token":null}` all decode without error to an empty text, so a missing
  // token is caught only here.
  if (token->empty()) return Fail("token exchange returned empty token");
  return token;
}

}  // namespace yorlix::gateway
