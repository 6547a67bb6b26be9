// The option parser on arbitrary argument vectors (NUL separates the
// arguments): every outcome is parsed, help or malformed, and a malformed
// command line is named by one of the parser's four messages. The program's
// reading of the same command line agrees with the parse, refuses every
// left-over argument unless the version was asked for, gives the usage text
// only for an empty command line, refuses empty required options, then a
// gateway that is no host[:port][/path] by the harness's own reading (a
// scheme, white space or a control character, a '?', '#' or '@', an empty
// host, a port that is not 1-65535 in decimal digits, a second ':' outside
// brackets, a bracket that does not enclose a non-empty host at the start),
// then a gateway token with white space or a control character from --token
// or, when that is empty, from YORLIX_GATEWAY_TOKEN, and deploys otherwise.
// Each refusal is checked for its request and exact message, and only a
// refusal has a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "check.h"
#include "cli/agent_options.h"
#include "cli/command_line.h"
#include "cli/flag_set.h"
#include "utf8_reference.h"

namespace {

using yorlix::cli::AgentOptions;
using yorlix::cli::CommandLine;
using yorlix::cli::FlagSet;
using yorlix::cli::ReadCommandLine;
using yorlix::cli::Request;


std::vector<std::string> SplitOnNul(std::string_view data) {
  std::vector<std::string> args;
  if (data.empty()) return args;
  size_t start = 0;
  for (size_t nul; (nul = data.find('\0', start)) != std::string_view::npos; start = nul + 1) {
    args.emplace_back(data.substr(start, nul - start));
  }
  args.emplace_back(data.substr(start));
  return args;
}

// White space (TrimSpace's set) or a control character (C0, DEL, C1) among
// the well-formed UTF-8 characters of `text`, read with our own decoder; a
// byte that starts none is neither.
bool HasSpaceOrControl(std::string_view text) {
  constexpr char32_t kSpaces[] = {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                                  0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                  0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  while (!text.empty()) {
    const fuzz_reference::Rune r = fuzz_reference::NextRune(text);
    text.remove_prefix(r.length);
    if (!r.valid) continue;
    if (r.code <= 0x1F || (r.code >= 0x7F && r.code <= 0x9F)) return true;
    if (std::find(std::begin(kSpaces), std::end(kSpaces), r.code) != std::end(kSpaces)) return true;
  }
  return false;
}

// A port by its value: decimal digits only, 1 to 65535 whatever the
// leading zeros.
bool IsPortNumber(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  }
  return value >= 1 && value <= 65535;
}

// Our own judgement of a gateway value, from the listed characters rather
// than the program's helpers: no "://", no ':' first, no white space or
// control character, no '?', '#' or '@', and before the first '/' (the path,
// which is not judged beyond having no bracket) either "[host]" or
// "[host]:port", or a host without brackets or ':', optionally followed by
// ":port", the host never empty.
bool HasHostForm(std::string_view gateway) {
  if (gateway.starts_with(':') || gateway.find("://") != std::string_view::npos) return false;
  if (HasSpaceOrControl(gateway)) return false;
  for (const char c : gateway) {
    if (c == '?' || c == '#' || c == '@') return false;
  }
  const size_t slash = gateway.find('/');
  if (slash != std::string_view::npos && gateway.substr(slash).find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  const std::string_view authority = gateway.substr(0, slash);
  std::string_view host = authority;
  std::string_view after;  // what follows the host: empty or ":port"
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (authority.find(':') != colon) return false;
    host = authority.substr(0, colon);
    after = authority.substr(colon);
  }
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
  if (after.empty()) return true;
  return after.front() == ':' && IsPortNumber(after.substr(1));
}

bool IsOptionLike(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// The name part of an option argument: dashes off, "=value" off.
std::string_view NameOf(std::string_view arg) {
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool NamesSomeArgument(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (IsOptionLike(arg) && NameOf(arg) == name) return true;
  }
  return false;
}

void CheckMalformed(const std::vector<std::string>& args, const std::string& message) {
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNoArgument = "flag needs an argument: -";
  constexpr std::string_view kBoolean = "invalid boolean value \"";
  if (message.starts_with(kSyntax)) {
    const std::string arg = message.substr(kSyntax.size());
    bool found = false;
    for (const std::string& a : args) found = found || a == arg;
    Require(found, "bad flag syntax names an argument as written");
  } else if (message.starts_with(kUndefined)) {
    const std::string_view name = std::string_view(message).substr(kUndefined.size());
    Require(!name.empty() && name != "h" && name != "help", "undefined name is not a help request");
    Require(NamesSomeArgument(args, name), "undefined name comes from an argument");
  } else if (message.starts_with(kNoArgument)) {
    Require(!args.empty() && IsOptionLike(args.back()), "a value is missing only at the end");
    Require(NameOf(args.back()) == std::string_view(message).substr(kNoArgument.size()),
            "the missing value belongs to the last argument");
  } else {
    Require(message.starts_with(kBoolean) && message.ends_with(" for -version: parse error"),
            "malformed message has a known form");
  }
}

// The request the program makes of a command line, against the parser's own
// outcome for it.
void CheckRequest(const std::vector<std::string>& args, const FlagSet& flags, FlagSet::Outcome outcome,
                  const CommandLine& line) {
  switch (outcome) {
    case FlagSet::Outcome::kMalformed:
      Require(line.request == Request::kMalformed && line.message == flags.error(),
              "a malformed line is refused with the parser's message");
      return;
    case FlagSet::Outcome::kHelp:
      Require(line.request == Request::kHelp && line.message.empty(), "help wins over the rest");
      return;
    case FlagSet::Outcome::kParsed:
      break;
  }
  const auto& rest = flags.remaining();
  const std::string& gateway = flags.GetString("gateway");
  const std::string& ou = flags.GetString("ou");
  if (flags.GetBool("version")) {
    Require(line.request == Request::kVersion, "the version wins over left-over arguments");
  } else if (!rest.empty()) {
    Require(line.request == Request::kUnexpected, "a left-over argument is refused");
    Require(line.message == "unexpected argument " + yorlix::base::Quote(rest.front()),
            "the refusal quotes the first left-over argument");
  } else if (args.empty()) {
    Require(line.request == Request::kUsage, "no arguments at all give the usage");
  } else if (gateway.empty() || ou.empty()) {
    Require(line.request == Request::kMissing, "an empty required option is refused");
    std::string expected;
    if (gateway.empty()) expected = "required flag missing or empty: -gateway";
    if (ou.empty()) expected += std::string(expected.empty() ? "" : "\n") + "required flag missing or empty: -ou";
    Require(line.message == expected, "one line per empty required option, gateway first");
  } else if (!HasHostForm(gateway)) {
    Require(line.request == Request::kGatewayNotHostForm, "a gateway that is no host[:port] is refused");
    Require(line.message == "invalid value " + yorlix::base::Quote(gateway) +
                                " for flag -gateway: want host or host:port without a scheme or white space",
            "the gateway refusal quotes the value");
  } else if (const std::string& token = flags.GetString("token"); !token.empty()) {
    if (HasSpaceOrControl(token)) {
      Require(line.request == Request::kTokenNotUsable, "an unusable --token is refused");
      Require(line.message ==
                  "invalid value for flag -token: a gateway token has no white space or control characters",
              "the --token refusal does not show the token");
    } else {
      Require(line.request == Request::kDeploy, "a usable --token deploys, whatever the variable holds");
    }
  } else if (const char* variable = std::getenv("YORLIX_GATEWAY_TOKEN");
             variable != nullptr && HasSpaceOrControl(variable)) {
    Require(line.request == Request::kTokenVariableNotUsable, "an unusable YORLIX_GATEWAY_TOKEN is refused");
    Require(line.message == "invalid YORLIX_GATEWAY_TOKEN: a gateway token has no white space or control characters",
            "the variable's refusal does not show the token");
  } else {
    Require(line.request == Request::kDeploy, "a complete line with a usable gateway and token deploys");
  }
  const bool refused = line.request == Request::kUnexpected || line.request == Request::kMissing ||
                       line.request == Request::kGatewayNotHostForm || line.request == Request::kTokenNotUsable ||
                       line.request == Request::kTokenVariableNotUsable;
  if (!refused) Require(line.message.empty(), "a message only for refusals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args =
      SplitOnNul(std::string_view(reinterpret_cast<const char*>(data), size));
  FlagSet flags = AgentOptions();
  const FlagSet::Outcome outcome = flags.Parse(args);
  switch (outcome) {
    case FlagSet::Outcome::kParsed: {
      Require(flags.error().empty(), "no message when parsed");
      const auto& rest = flags.remaining();
      Require(rest.size() <= args.size(), "left-over arguments are a suffix");
      Require(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
              "left-over arguments are a suffix");
      // Parsing ends at a word or a lone dash, or right after a "--" that it drops.
      if (!rest.empty() && IsOptionLike(rest.front())) {
        Require(rest.size() < args.size() && args[args.size() - rest.size() - 1] == "--",
                "parsing stops only at a word or after --");
      }
      break;
    }
    case FlagSet::Outcome::kHelp:
      Require(NamesSomeArgument(args, "h") || NamesSomeArgument(args, "help"), "help was asked for");
      break;
    case FlagSet::Outcome::kMalformed:
      CheckMalformed(args, flags.error());
      break;
    default:
      Require(false, "outcome is parsed, help or malformed");
  }
  CheckRequest(args, flags, outcome, ReadCommandLine(args));
  (void)flags.Listing(args.empty() ? std::string_view() : std::string_view(args.front()));
  return 0;
}
