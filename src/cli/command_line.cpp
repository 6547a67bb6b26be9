#include "cli/command_line.h"

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cli/agent_options.h"
#include "sys/credential_variables.h"
#include "sys/environment.h"

namespace yorlix::cli {

namespace {

std::string OptionOrVariable(const FlagSet& flags, std::string_view option, const char* variable) {
  const std::string& given = flags.GetString(option);
  return given.empty() ? sys::GetEnv(variable) : given;
}

}  // namespace

bool GatewayHasHostForm(std::string_view gateway) {
  if (gateway.starts_with(':') || gateway.find("://") != std::string_view::npos) return false;
  for (size_t at = 0; at < gateway.size();) {
    const size_t n = base::utf8::SequenceLength(gateway, at);
    // A byte that is not UTF-8 is neither white space nor a control.
    if (n == 0) {
      ++at;
      continue;
    }
    const char32_t c = base::utf8::Decode(gateway, at, n);
    if (base::IsSpace(c) || base::IsControl(c)) return false;
    at += n;
  }
  return true;
}

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  line.flags = AgentOptions();
  switch (line.flags.Parse(args)) {
    case FlagSet::Outcome::kMalformed:
      line.request = Request::kMalformed;
      line.message = line.flags.Error();
      return line;
    case FlagSet::Outcome::kHelp:
      line.request = Request::kHelp;
      return line;
    case FlagSet::Outcome::kParsed:
      break;
  }
  if (line.flags.GetBool("version")) {
    line.request = Request::kVersion;
  } else if (const auto& rest = line.flags.Remaining(); !rest.empty()) {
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
