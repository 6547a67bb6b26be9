#pragma once

#include <string>

#include "base/error.h"

namespace yorlix::gateway {

// One exchange of an API key pair for a gateway bearer token at
// https://<gatewayIP>/api/corvana/v1/api-keys/token. Prints nothing.
base::Result<std::string> FetchGatewayToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                            const std::string& apiKeySecret);

}  // namespace yorlix::gateway
