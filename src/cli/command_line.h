#pragma once

#include <string>
#include <vector>

#include "cli/flag_set.h"

namespace yorlix::cli {

// What a command line asks of the program. When several apply, the first in
// this order wins: a malformed line, a help request, the version, a left-over
// argument, a missing --gateway or --ou, and otherwise a deployment.
enum class Request {
  kMalformed,   // message, then the option listing, on standard error; status 2
  kHelp,        // the option listing on standard error; status 0
  kVersion,     // the version line; status 0
  kUnexpected,  // message, then the option listing, on standard error; status 2
  kUsage,       // the usage text; status 0
  kDeploy,
};

struct CommandLine {
  Request request = Request::kDeploy;
  std::string message;  // for kMalformed and kUnexpected, without line feed
  FlagSet flags;        // the options as parsed, for kDeploy
};

// Parses `args` (the program name excluded) with the program's options.
CommandLine ReadCommandLine(const std::vector<std::string>& args);

// The credential options, each taken from its environment variable when the
// option is absent or empty; an empty variable counts as unset.
struct Credentials {
  std::string gatewayToken;  // --token, YORLIX_GATEWAY_TOKEN
  std::string apiKeyID;      // --api-key-id, YORLIX_API_KEY_ID
  std::string apiKeySecret;  // --api-key-secret, YORLIX_API_KEY_SECRET
};
Credentials ReadCredentials(const FlagSet& flags);

}  // namespace yorlix::cli
