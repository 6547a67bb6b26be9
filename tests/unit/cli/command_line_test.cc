/*
 * Checks how an argument list becomes one request with its message, which gateway texts are
 * accepted, and where credentials come from. ReadCommandLine returns a CommandLine; its request
 * and message are compared with the rows of a table, and its parsed flags are what ReadCredentials
 * works on. The tables fix the order of the checks: help, version and malformed options come
 * before left-over words, then missing values, then the gateway's form, and last the token. Tests
 * that depend on variables put a ReplacedEnvironment in place first, because the token variable is
 * already looked at while the command line is read.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replaced_environment.h"

namespace yorlix::cli {
namespace {

using Args = std::vector<std::string>;

// One argument list and the outcome it must have. The message is compared whole, so a row with an
// empty message also asserts that nothing is complained about.
struct Case {
  const char* label;
  Args args;
  Request request;
  // Several missing values are joined by a newline, with none after the last.
  std::string message;
};

TEST(ReadCommandLine, PrecedenceAndLeftOverArguments) {
  // Both required values and nothing else, so a refusal in a row built on this list comes from
  // what was added to it.
  const Args given = {"--gateway", "g", "--ou", "o"};
  // Works on a copy, so rows cannot affect each other: with({"extra"}) gives `--gateway g --ou o
  // extra`, and the next row starts from the four words again.
  auto with = [&](Args tail) {
    Args args = given;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // Only the first left-over word is named, quoted and with unprintable bytes escaped. In
  // `--gateway --ou o` the gateway takes "--ou" as its value, so "o" is left over, and that is
  // reported although -ou is also without a value. The expected texts are raw strings: a \t or
  // \xff in them is a backslash followed by letters, not the byte itself.
  const std::vector<Case> cases = {
      {"deployment", given, Request::kDeploy, ""},
      {"trailing lone -- leaves nothing over", with({"--"}), Request::kDeploy, ""},
      // The usage text only for a bare invocation; a deployment asked for
      // without its values is refused.
      {"no arguments", {}, Request::kUsage, ""},
      {"ou missing", {"--gateway", "g"}, Request::kMissing, "required flag missing or empty: -ou"},
      {"gateway empty", {"--gateway=", "--ou", "o"}, Request::kMissing, "required flag missing or empty: -gateway"},
      {"both missing, gateway named first", {"--ou", "", "--token", "t"}, Request::kMissing,
       "required flag missing or empty: -gateway\nrequired flag missing or empty: -ou"},
      {"a lone --", {"--"}, Request::kMissing,
       "required flag missing or empty: -gateway\nrequired flag missing or empty: -ou"},
      {"version switched off", {"--version=false"}, Request::kMissing,
       "required flag missing or empty: -gateway\nrequired flag missing or empty: -ou"},
      {"a space is a value", {"--gateway", "g", "--ou", " "}, Request::kDeploy, ""},
      // The gateway's form is judged only once both values are there.
      {"gateway with a scheme", {"--gateway", "https://10.0.0.1:4318", "--ou", "o"}, Request::kGatewayNotHostForm,
       R"(invalid value "https://10.0.0.1:4318" for flag -gateway: want host or host:port without a scheme or white space)"},
      {"bad gateway and no ou", {"--gateway", "https://g"}, Request::kMissing, "required flag missing or empty: -ou"},
      {"bad gateway quoted", {"--gateway", "g \t\x01\xff", "--ou", "o"}, Request::kGatewayNotHostForm,
       R"(invalid value "g \t\x01\xff" for flag -gateway: want host or host:port without a scheme or white space)"},
      {"left over before a bad gateway", with({"extra", "--gateway", "https://g"}), Request::kUnexpected,
       R"(unexpected argument "extra")"},
      {"version before a bad gateway", {"--version", "--gateway", "https://g", "--ou", "o"}, Request::kVersion, ""},
      {"help before a missing value", {"--gateway", "g", "-h"}, Request::kHelp, ""},
      {"word after the options", with({"extra"}), Request::kUnexpected, R"(unexpected argument "extra")"},
      {"word after --", with({"--", "extra"}), Request::kUnexpected, R"(unexpected argument "extra")"},
      {"option after --", with({"--", "--kubeconfig", "k"}), Request::kUnexpected,
       R"(unexpected argument "--kubeconfig")"},
      {"second -- after --", with({"--", "--"}), Request::kUnexpected, R"(unexpected argument "--")"},
      {"lone dash", with({"-"}), Request::kUnexpected, R"(unexpected argument "-")"},
      {"empty word", with({""}), Request::kUnexpected, R"(unexpected argument "")"},
      {"quoted like a bad value", with({"a\"b\\c\td\xff"}), Request::kUnexpected,
       R"(unexpected argument "a\"b\\c\td\xff")"},
      // A value split by an unquoted space: the options after it would be lost.
      {"split value", with({"--cluster-name", "eu", "prod", "--kubeconfig", "k"}), Request::kUnexpected,
       R"(unexpected argument "prod")"},
      // `--token $EMPTY --kubeconfig k`: the token took the option name.
      {"value swallowed an option", with({"--token", "--kubeconfig", "k"}), Request::kUnexpected,
       R"(unexpected argument "k")"},
      // Left over comes before missing required options.
      {"word first", {"word", "--gateway", "g", "--ou", "o"}, Request::kUnexpected,
       R"(unexpected argument "word")"},
      {"gateway took --ou", {"--gateway", "--ou", "o"}, Request::kUnexpected, R"(unexpected argument "o")"},
      // The version and help keep their precedence over a left-over word.
      {"version with a word", {"--version", "extra"}, Request::kVersion, ""},
      {"version=false and a word", with({"--version=false", "extra"}), Request::kUnexpected,
       R"(unexpected argument "extra")"},
      {"help with a word", {"-h", "extra"}, Request::kHelp, ""},
      {"help before a malformed option", {"--help", "--nope"}, Request::kHelp, ""},
      {"malformed before a word", {"--nope", "extra"}, Request::kMalformed,
       "flag provided but not defined: -nope"},
      // Parsing stops at the word, so the bad option behind it is never read.
      {"word before a malformed option", with({"extra", "--nope"}), Request::kUnexpected,
       R"(unexpected argument "extra")"},
  };
  for (const Case& c : cases) {
    // Puts the label into each failure message of this round. The checks below are EXPECTs, so one
    // wrong row does not hide the rows after it.
    SCOPED_TRACE(c.label);
    const CommandLine line = ReadCommandLine(c.args);
    EXPECT_EQ(line.request, c.request);
    EXPECT_EQ(line.message, c.message);
  }
}

// The rows add up to a small grammar: a host that is not empty, or an IPv6 address in brackets,
// then an optional port, then an optional path that starts at the first slash. The path may
// contain colons but no brackets, and ?, # and @ are refused wherever they stand.
TEST(GatewayHasHostForm, RefusesWhatNoCollectorEndpointCanBe) {
  // Hides the Case declared for the whole file; inside this test the name means this one.
  struct Case {
    // A C string ends at its first NUL, so a gateway containing one cannot be a row here and is
    // checked after the loop.
    const char* gateway;
    bool accepted;
  };
  // A port is judged by its value and not by its length: 000080 is 80 and passes, 123456 is too
  // large. The values just above 2^32 would wrap in 32 bits, 4294967297 to 1 and 4294971614 to
  // 4318, and so look valid if the digits were summed up without a limit. The literal after \xfe
  // is split because the b of "bytes" is a hex digit and would become part of the escape.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.0.0.1:4318", true},
      {"gateway.example.com:4318", true},
      {"[::1]:4318", true},
      {"[::1]", true},
      {"[2001:db8::1]:4318/otlp", true},
      {"gw.example:4318/otlp", true},
      {"gw.example/otlp", true},
      {"host/path:4318", true},          // a path is not judged
      {"host/a:b:c", true},
      {"gw:1", true},
      {"gw:65535", true},
      {"gw:04318", true},
      {"gw:000080", true},               // a port by its value
      {"[::1]:0004318", true},
      {"g\"w\\", true},
      {"caf\u00e9.example", true},
      {"bad\xff\xfe" "bytes", true},   // not UTF-8: neither space nor control
      {"\xc2", true},
      {"\xe2\x80\x8bzero-width", true},  // not white space to TrimSpace
      {"gw.example:4318/v1/a;b=c/", true},
      {"g%40w/%3F%23", true},            // escaped, they are only text
      {"gw!$'()*+,=~", true},
      // No host before the path.
      {"/", false},
      {"/otlp", false},
      {"//gw", false},
      {"/:4318", false},
      // A query or fragment would swallow the exporter's path; user
      // information would make what follows the host.
      {"gw.example?x=1", false},
      {"gw.example#f", false},
      {"gw.example:4318/otlp?", false},
      {"gw.example/otlp#", false},
      {"[::1]?x", false},
      {"@", false},
      {"user@gw.example", false},
      {"gw.example/a@b", false},
      {"gw.example:4318@evil", false},
      // The port: digits within 1-65535, up to the path.
      {"gw.example:abc", false},
      {"gw.example:99999", false},
      {"gw:65536", false},
      {"gw:0", false},
      {"gw:", false},
      {"gw:/otlp", false},
      {"gw:+80", false},
      {"gw:4318x/otlp", false},
      {"gw:123456", false},
      {"gw:0000000", false},
      {"gw:99999999999999999999", false},
      {"gw:4294967297", false},          // 2^32 + 1
      {"gw:4294971614", false},          // 2^32 + 4318
      {"[::1]:4294967297", false},
      {"[::1]:", false},
      {"[::1]:0", false},
      {"[::1]:http", false},
      // IPv6 needs its brackets, and brackets need a host at the start.
      {"2001:db8::1", false},
      {"host:port:more", false},
      {"gw:80:80", false},
      {"[::1", false},
      {"::1]", false},
      {"[]", false},
      {"[]:4318", false},
      {"gw[::1]", false},
      {"gw[x", false},
      {"gw.e[x/otlp", false},
      {"gw[:4318", false},
      {"[::1]x", false},
      {"[::1]]", false},
      {"[[::1]", false},
      {"[::1]:80]", false},
      {"gw/[x]", false},
      {"https://10.0.0.1:4318", false},
      {"http://g", false},
      {"g://", false},
      {"://", false},
      {"grpc://g:4317", false},
      {":4318", false},
      {":", false},
      {"::1", false},
      {"10.0.0.1:4318 ", false},
      {" 10.0.0.1", false},
      {"gate way", false},
      {"g\t", false},
      {"g\n", false},
      {"g\r", false},
      {"g\v", false},
      {"g\f", false},
      {"g\u00a0", false},
      {"g\u2028x", false},
      {"g\u3000", false},
      {"g\u200a", false},
      {"g\u0085", false},
      {"g\x01", false},
      {"g\x7f", false},
      {"g\u0080", false},
      {"g\u009f", false},
  };
  // The rows have no label, so the gateway itself is printed when one fails.
  for (const Case& c : cases) EXPECT_EQ(GatewayHasHostForm(c.gateway), c.accepted) << c.gateway;
  // The length has to be given: made from the bare literal, the view would end at the NUL and hold
  // just "g", which is an acceptable host.
  EXPECT_FALSE(GatewayHasHostForm(std::string_view("g\0h", 3)));  // NUL is a control too
}

// A gateway token with white space or a control character is refused from
// whichever source it is taken, after the other checks and without being
// shown; a variable that is not used is not judged.
TEST(ReadCommandLine, RefusesATokenThatCanNeverAuthenticate) {
  // The two refusals differ only in how they name the source. Comparing them whole shows which
  // source was judged and that no part of the token is in the text.
  const std::string optionRefusal =
      "invalid value for flag -token: a gateway token has no white space or control characters";
  const std::string variableRefusal =
      "invalid YORLIX_GATEWAY_TOKEN: a gateway token has no white space or control characters";
  // Like Case, with the environment the row runs in added to it.
  struct TokenCase {
    const char* label;
    Args args;
    // Whole NAME=value entries; an empty list means that no variable is set for the row.
    std::vector<std::string> env;
    Request request;
    std::string message;
  };
  // The token is the last thing judged, so both required values must be there; otherwise a row
  // would end as kMissing before its token was looked at.
  const Args given = {"--gateway", "g", "--ou", "o"};
  auto with = [&](Args tail) {
    Args args = given;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // Not const, because the loop below adds a row for each refused character and source. A key pair
  // on the command line does not make a bad variable harmless: it is still the token that would be
  // used, and it is refused.
  std::vector<TokenCase> cases = {
      {"plain token", with({"--token", "a.b-c_d~e+f/g="}), {}, Request::kDeploy, ""},
      {"not UTF-8 is neither space nor control", with({"--token", "t\xff\xfe"}), {}, Request::kDeploy, ""},
      {"zero-width space is no white space", with({"--token", "t\u200bk"}), {}, Request::kDeploy, ""},
      {"plain variable", given, {"YORLIX_GATEWAY_TOKEN=tok"}, Request::kDeploy, ""},
      {"bad variable behind a good option", with({"--token", "tok"}), {"YORLIX_GATEWAY_TOKEN=a\nb"},
       Request::kDeploy, ""},
      {"bad variable with a key pair", with({"--api-key-id", "i", "--api-key-secret", "s"}),
       {"YORLIX_GATEWAY_TOKEN=a b"}, Request::kTokenVariableNotUsable, variableRefusal},
      {"empty option: the variable is used", with({"--token="}), {"YORLIX_GATEWAY_TOKEN=a\tb"},
       Request::kTokenVariableNotUsable, variableRefusal},
      {"bad option wins over a bad variable", with({"--token", " "}), {"YORLIX_GATEWAY_TOKEN= "}, Request::kTokenNotUsable,
       optionRefusal},
      // The gateway is judged first, and the required values before it.
      {"bad gateway first", {"--gateway", "gw:0", "--ou", "o", "--token", " "}, {}, Request::kGatewayNotHostForm,
       R"(invalid value "gw:0" for flag -gateway: want host or host:port without a scheme or white space)"},
      {"missing ou first", {"--gateway", "g", "--token", " "}, {"YORLIX_GATEWAY_TOKEN= "}, Request::kMissing,
       "required flag missing or empty: -ou"},
  };
  // Every kind of character refused, from both sources.
  for (const std::string& bad : std::vector<std::string>{" ", "\t", "\r", "\n", "\v", "\f", "\x01", std::string(1, '\0'), "\x7f",
                                "\u0080", "\u0085", "\u009f", "\u00a0", "\u1680", "\u2000", "\u200a",
                                "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    // The character stands last in the option's value and first in the variable's, so both ends of
    // a token are covered. The 21 characters give 21 rows for the option and 20 for the variable.
    cases.push_back({"option", with({"--token", "tok" + bad}), {}, Request::kTokenNotUsable, optionRefusal});
    // Cut at the NUL, the entry would be an empty variable, which counts as unset, and the refusal
    // the row expects could not come.
    if (bad.front() == '\0') continue;  // an environment entry ends there
    cases.push_back({"variable", given, {"YORLIX_GATEWAY_TOKEN=" + bad + "tok"}, Request::kTokenVariableNotUsable,
                     variableRefusal});
  }
  for (const TokenCase& c : cases) {
    // All generated rows for the variable share one label; the entry behind it tells them apart.
    SCOPED_TRACE(c.label + (c.env.empty() ? "" : " " + c.env.front()));
    // Must be made before the call below, which reads the token variable itself, and is made anew
    // for each row so that no entry carries over to the next.
    const testing_support::ReplacedEnvironment env(c.env);
    const CommandLine line = ReadCommandLine(c.args);
    EXPECT_EQ(line.request, c.request);
    EXPECT_EQ(line.message, c.message);
  }
}

// The arguments and variables of one row, and the credentials that must come out of them.
struct CredentialCase {
  const char* label;
  Args args;
  std::vector<std::string> env;
  // Filled in the order token, key ID, key secret; an empty string stands for a credential found
  // in neither place.
  Credentials expected;
};

// Each credential is settled on its own, so one result can mix both sources: with --token and
// --api-key-secret given and all three variables set, only the key ID comes from its variable,
// giving t, vi, s.
TEST(ReadCredentials, OptionWinsThenTheVariable) {
  // Of duplicate entries the last counts even when it is empty: YORLIX_API_KEY_ID=x followed by
  // YORLIX_API_KEY_ID= gives no key ID and does not fall back to x.
  const std::vector<CredentialCase> cases = {
      {"nothing anywhere", {}, {"PATH=/bin"}, {"", "", ""}},
      {"options only", {"--token", "t", "--api-key-id", "i", "--api-key-secret", "s"}, {}, {"t", "i", "s"}},
      {"variables only", {},
       {"YORLIX_GATEWAY_TOKEN=vt", "YORLIX_API_KEY_ID=vi", "YORLIX_API_KEY_SECRET=vs"}, {"vt", "vi", "vs"}},
      {"option wins", {"--token", "t", "--api-key-secret=s"},
       {"YORLIX_GATEWAY_TOKEN=vt", "YORLIX_API_KEY_ID=vi", "YORLIX_API_KEY_SECRET=vs"}, {"t", "vi", "s"}},
      {"empty option counts as absent", {"--token=", "--api-key-id", ""},
       {"YORLIX_GATEWAY_TOKEN=vt", "YORLIX_API_KEY_ID=vi"}, {"vt", "vi", ""}},
      {"empty variable counts as unset", {"--api-key-id", "i"},
       {"YORLIX_GATEWAY_TOKEN=", "YORLIX_API_KEY_ID=", "YORLIX_API_KEY_SECRET="}, {"", "i", ""}},
      // Read as everywhere else: of duplicate entries, the last.
      {"last of duplicate entries", {},
       {"YORLIX_GATEWAY_TOKEN=first", "YORLIX_GATEWAY_TOKEN=last", "YORLIX_API_KEY_ID=x",
        "YORLIX_API_KEY_ID="},
       {"last", "", ""}},
      // Values are taken as they are: no trimming, a space is a value.
      {"spaces kept", {"--token", " "}, {"YORLIX_API_KEY_SECRET= s "}, {" ", "", " s "}},
      {"names are case-sensitive", {}, {"yorlix_gateway_token=t", "YORLIX_API_KEY_IDX=i"}, {"", "", ""}},
  };
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.label);
    const testing_support::ReplacedEnvironment env(c.env);
    // The request is not checked. No row gives the required values, so none would deploy, yet the
    // parsed flags can be used all the same.
    const CommandLine line = ReadCommandLine(c.args);
    // Reads the variables at this moment, so the replaced environment must still be in place.
    const Credentials got = ReadCredentials(line.flags);
    // Compared one by one, so that a failure says which of the three credentials is wrong.
    EXPECT_EQ(got.gatewayToken, c.expected.gatewayToken);
    EXPECT_EQ(got.apiKeyID, c.expected.apiKeyID);
    EXPECT_EQ(got.apiKeySecret, c.expected.apiKeySecret);
  }
}

}  // namespace
}  // namespace yorlix::cli
