#include "cli/command_line.h"

#include "base/quote.h"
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
  } else if (line.flags.GetString("gateway").empty() || line.flags.GetString("ou").empty()) {
    line.request = Request::kUsage;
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
