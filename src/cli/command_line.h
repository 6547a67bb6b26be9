#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_set.h"

namespace yorlix::cli {

// What a command line asks of the program. When several apply, the first in
// this order wins: a malformed line, a help request, the version, a left-over
// argument, no argument at all, an empty --gateway or --ou, a --gateway that
// is no host[:port], a --token or else a YORLIX_GATEWAY_TOKEN that can never
// be a bearer token, and otherwise a deployment.
enum class Request {
  kMalformed,   // message, then the option listing, on standard error; status 2
  kHelp,        // the option listing on standard error; status 0
  kVersion,     // the version line; status 0
  kUnexpected,  // message, then the option listing, on standard error; status 2
  kUsage,       // the usage text; status 0
  kMissing,     // a line per empty required option, then the listing, on standard error; status 2
  kGatewayNotHostForm,  // message, then the option listing, on standard error; status 2
  kTokenNotUsable,      // message, then the option listing, on standard error; status 2
  kTokenVariableNotUsable,  // message alone on standard error; status 2
  kDeploy,
};

struct CommandLine {
  Request request = Request::kDeploy;
  std::string message;  // for the refusals (status 2), without the last line feed
  FlagSet flags;        // the options as parsed, for kDeploy
};

// Parses `args` (the program name excluded) with the program's options.
CommandLine ReadCommandLine(const std::vector<std::string>& args);

// Whether `gateway` has the form of a host or host:port, optionally followed
// by a path: no "://", no white space (as TrimSpace knows it), no control
// character, no '?', '#' or '@' anywhere, no ':' first; before the first
// '/', a host that is not empty, a port (after the last ':', or after ']'
// for a bracketed IPv6 host) of decimal digits within 1-65535, at most one
// ':' outside brackets, and brackets only around a non-empty host at the
// start. Nothing else about it is judged.
bool GatewayHasHostForm(std::string_view gateway);

// The credential options, each taken from its environment variable when the
// option is absent or empty; an empty variable counts as unset.
struct Credentials {
  std::string gatewayToken;  // --token, YORLIX_GATEWAY_TOKEN
  std::string apiKeyID;      // --api-key-id, YORLIX_API_KEY_ID
  std::string apiKeySecret;  // --api-key-secret, YORLIX_API_KEY_SECRET
};
Credentials ReadCredentials(const FlagSet& flags);

}  // namespace yorlix::cli
