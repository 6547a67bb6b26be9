#include "cli/command_line.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/agent_options.h"
#include "sys/credential_variables.h"
#include "sys/environment.h"

namespace yorlix::cli {

namespace {

std::string OptionOrVariable(const FlagSet& flags, std::string_view option, const char* variable) {
  const std::string& given = flags.GetString(option);
  return given.empty() ? sys::GetEnv(variable) : given;
}

// A port as the collector reads it: decimal digits only, 1 to 65535 by
// value, so leading zeros do not count against it.
bool IsPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    // Held at 65536 so that a long run of digits cannot wrap into range.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536U);
  }
  return value >= 1 && value <= 65535;
}

// The host and port part before any path: a bracketed IPv6 address with an
// optional port, or a name or IPv4 address with at most one ':'.
bool IsHostAndPort(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (host.find('[') != std::string_view::npos) return false;
    if (rest.empty()) return true;
    return rest.starts_with(':') && IsPort(rest.substr(1));
  }
  // A bracket anywhere else encloses no host at the start.
  if (authority.empty() || authority.find_first_of("[]") != std::string_view::npos) return false;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return true;
  // A second ':' is an IPv6 address without its brackets.
  return authority.find(':', colon + 1) == std::string_view::npos && IsPort(authority.substr(colon + 1));
}

constexpr char kTokenRule[] = "a gateway token has no white space or control characters";

}  // namespace

bool GatewayHasHostForm(std::string_view gateway) {
  if (gateway.starts_with(':') || gateway.find("://") != std::string_view::npos) return false;
  if (base::HasSpaceOrControl(gateway)) return false;
  // The exporter appends its own path to "https://" + gateway: a query or a
  // fragment would swallow that path, and user information before an '@'
  // would make what follows the host.
  if (gateway.find_first_of("?#@") != std::string_view::npos) return false;
  // A bracket after the host, even in a path, brackets no host.
  const size_t slash = gateway.find('/');
  if (slash != std::string_view::npos && gateway.find_first_of("[]", slash) != std::string_view::npos) return false;
  return IsHostAndPort(gateway.substr(0, slash));
}

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  line.flags = AgentOptions();
  switch (line.flags.Parse(args)) {
    case FlagSet::Outcome::kMalformed:
      line.request = Request::kMalformed;
      line.message = line.flags.error();
      return line;
    case FlagSet::Outcome::kHelp:
      line.request = Request::kHelp;
      return line;
    case FlagSet::Outcome::kParsed:
      break;
  }
  if (line.flags.GetBool("version")) {
    line.request = Request::kVersion;
  } else if (const auto& rest = line.flags.remaining(); !rest.empty()) {
    // The program takes no positional arguments, so a word here is an
    // option that lost its dashes or a value split by an unquoted space;
    // running on would drop the options after it without a word.
    line.request = Request::kUnexpected;
    line.message = "unexpected argument " + base::Quote(rest.front());
  } else if (args.empty()) {
    line.request = Request::kUsage;
  } else if (const std::string& gateway = line.flags.GetString("gateway");
             gateway.empty() || line.flags.GetString("ou").empty()) {
    // Asked for a deployment without what it needs: in a script that is an
    // unset variable, and a usage text with status 0 would pass for success.
    line.request = Request::kMissing;
    for (const char* name : {"gateway", "ou"}) {
      if (!line.flags.GetString(name).empty()) continue;
      if (!line.message.empty()) line.message += '\n';
      line.message += std::string("required flag missing or empty: -") + name;
    }
  } else if (!GatewayHasHostForm(gateway)) {
    // The agent exports to "https://" + gateway: a scheme or a space there
    // gives an agent that starts, passes its health check and never exports.
    line.request = Request::kGatewayNotHostForm;
    line.message = "invalid value " + base::Quote(gateway) +
                   " for flag -gateway: want host or host:port without a scheme or white space";
  } else if (const std::string& token = line.flags.GetString("token"); !token.empty()) {
    // A bearer token with white space or a control character can never
    // authenticate: the collector refuses the header or the gateway the
    // token, and the agent would never export. The token is not quoted: it
    // must not reach the console.
    if (base::HasSpaceOrControl(token)) {
      line.request = Request::kTokenNotUsable;
      line.message = std::string("invalid value for flag -token: ") + kTokenRule;
    }
  } else if (base::HasSpaceOrControl(sys::GetEnv(sys::kGatewayTokenVariable))) {
    line.request = Request::kTokenVariableNotUsable;
    line.message = std::string("invalid ") + sys::kGatewayTokenVariable + ": " + kTokenRule;
  }
  return line;
}

Credentials ReadCredentials(const FlagSet& flags) {
  return Credentials{
      .gatewayToken = OptionOrVariable(flags, "token", sys::kGatewayTokenVariable),
      .apiKeyID = OptionOrVariable(flags, "api-key-id", sys::kApiKeyIDVariable),
      .apiKeySecret = OptionOrVariable(flags, "api-key-secret", sys::kApiKeySecretVariable),
  };
}

}  // namespace yorlix::cli
