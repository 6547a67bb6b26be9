#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replaced_environment.h"

namespace yorlix::cli {
namespace {

using Args = std::vector<std::string>;

struct Case {
  const char* label;
  Args args;
  Request request;
  std::string message;
};

TEST(ReadCommandLine, PrecedenceAndLeftOverArguments) {
  const Args given = {"--gateway", "g", "--ou", "o"};
  auto with = [&](Args tail) {
    Args args = given;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"deployment", given, Request::kDeploy, ""},
      {"trailing lone -- leaves nothing over", with({"--"}), Request::kDeploy, ""},
      {"required option missing", {"--gateway", "g"}, Request::kUsage, ""},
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
    SCOPED_TRACE(c.label);
    const CommandLine line = ReadCommandLine(c.args);
    EXPECT_EQ(line.request, c.request);
    EXPECT_EQ(line.message, c.message);
  }
}

struct CredentialCase {
  const char* label;
  Args args;
  std::vector<std::string> env;
  Credentials expected;
};

TEST(ReadCredentials, OptionWinsThenTheVariable) {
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
    const CommandLine line = ReadCommandLine(c.args);
    const Credentials got = ReadCredentials(line.flags);
    EXPECT_EQ(got.gatewayToken, c.expected.gatewayToken);
    EXPECT_EQ(got.apiKeyID, c.expected.apiKeyID);
    EXPECT_EQ(got.apiKeySecret, c.expected.apiKeySecret);
  }
}

}  // namespace
}  // namespace yorlix::cli
