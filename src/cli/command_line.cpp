#include "cli/command_line.h"

#include "base/quote.h"
#include "cli/agent_options.h"

namespace yorlix::cli {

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

}  // namespace yorlix::cli
