/*
 * Runs argument lists through the FlagSet that AgentOptions builds and checks the values read, the
 * words left over, the error texts and the usage listing. Parse comes first and returns an
 * Outcome; the getters, remaining() and error() are then asked for what it stored. A FlagSet keeps
 * the values it has parsed, so each row builds its own.
 */
#include "cli/agent_options.h"
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yorlix::cli {
namespace {

using Args = std::vector<std::string>;
using Outcome = FlagSet::Outcome;

// One list that must parse, with the values read back. An option that was not given and one given
// empty both read as an empty string.
struct Accepted {
  const char* label;
  Args args;
  std::string gateway;
  std::string ou;
  bool version;
  // The words from the point where parsing stopped, in their order. The `--` that ended it is
  // dropped, but a lone `-` is kept, being a word itself.
  Args remaining;
};

// A text option without = takes the next word whatever it looks like, while a switch takes a value
// only through =. So `--version false` switches the version on and leaves "false" over.
TEST(FlagSetParse, AcceptedCommandLines) {
  const std::vector<Accepted> cases = {
      {"nothing", {}, "", "", false, {}},
      {"two dashes, separate values", {"--gateway", "10.0.0.1", "--ou", "u1"}, "10.0.0.1", "u1", false, {}},
      {"one dash, joined values", {"-gateway=10.0.0.1", "-ou=u1"}, "10.0.0.1", "u1", false, {}},
      {"split at first =, empty value ok", {"--gateway=a=b=", "--ou="}, "a=b=", "", false, {}},
      {"value kept unchanged", {"--gateway", " ", "--ou", "-"}, " ", "-", false, {}},
      {"text option takes a dashed word", {"--gateway", "--ou", "u1"}, "--ou", "", false, {"u1"}},
      {"text option takes --", {"--gateway", "--", "x"}, "--", "", false, {"x"}},
      {"-- ends parsing, dropped", {"--gateway", "g", "--", "--ou", "u1"}, "g", "", false, {"--ou", "u1"}},
      {"word ends parsing", {"deploy", "--gateway", "g"}, "", "", false, {"deploy", "--gateway", "g"}},
      {"lone dash ends parsing", {"--ou", "u1", "-", "--gateway", "g"}, "", "u1", false, {"-", "--gateway", "g"}},
      {"last value wins", {"--gateway", "a", "-gateway=b", "--ou=1", "-ou", "2"}, "b", "2", false, {}},
      {"bare switch leaves next word", {"--version", "false"}, "", "", true, {"false"}},
      {"switch before text options", {"-version", "--gateway", "g"}, "g", "", true, {}},
      {"switch off by =false", {"--version=false", "--gateway=g"}, "g", "", false, {}},
      {"last switch value wins", {"--version", "-version=0"}, "", "", false, {}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.label);
    FlagSet flags = AgentOptions();
    // ASSERT, because the values say nothing once parsing has failed; the error text is printed to
    // show why it did.
    ASSERT_EQ(flags.Parse(c.args), Outcome::kParsed) << flags.error();
    EXPECT_EQ(flags.GetString("gateway"), c.gateway);
    EXPECT_EQ(flags.GetString("ou"), c.ou);
    EXPECT_EQ(flags.GetBool("version"), c.version);
    EXPECT_EQ(flags.remaining(), c.remaining);
  }
}

// Covers the five text options that the table above does not read, in a mix of one and two dashes,
// joined and separate values.
TEST(FlagSetParse, EveryTextOptionIsReadable) {
  FlagSet flags = AgentOptions();
  ASSERT_EQ(flags.Parse({"--cluster-name=c", "-kubeconfig", "/k", "--token", "t",
                         "--api-key-id", "id", "-api-key-secret=s"}),
            Outcome::kParsed);
  // Options are looked up without dashes, whichever way they were written on the command line.
  EXPECT_EQ(flags.GetString("cluster-name"), "c");
  EXPECT_EQ(flags.GetString("kubeconfig"), "/k");
  EXPECT_EQ(flags.GetString("token"), "t");
  EXPECT_EQ(flags.GetString("api-key-id"), "id");
  EXPECT_EQ(flags.GetString("api-key-secret"), "s");
}

// Both lists hold the one-letter, lower-case, upper-case and capitalised spellings beside the
// digit.
TEST(FlagSetParse, BooleanSpellings) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    FlagSet flags = AgentOptions();
    ASSERT_EQ(flags.Parse({std::string("--version=") + on}), Outcome::kParsed) << on;
    EXPECT_TRUE(flags.GetBool("version")) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet flags = AgentOptions();
    // The switch is turned on first. It is off by default, so without that step a spelling that
    // was accepted but ignored would pass as well.
    ASSERT_EQ(flags.Parse({"--version", std::string("--version=") + off}), Outcome::kParsed) << off;
    EXPECT_FALSE(flags.GetBool("version")) << off;
  }
}

TEST(FlagSetParse, HelpRequests) {
  // A value joined to the help option is ignored, and help ends the parsing: in the last list the
  // undefined --nope behind it is not reported.
  for (const Args& args : std::vector<Args>{{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=x"},
                                            {"--help="}, {"--gateway", "g", "--help", "--nope"}}) {
    FlagSet flags = AgentOptions();
    EXPECT_EQ(flags.Parse(args), Outcome::kHelp) << args.front();
    // Help is an outcome of its own and not a fault, so there is no error text.
    EXPECT_EQ(flags.error(), "");
  }
}

// A list that must be refused, and the exact text of its first fault.
struct Rejected {
  Args args;
  std::string message;
};

// A syntax fault repeats the word as it was typed, but an unknown option is named with one dash
// and without its value: `--gate=g` is reported as -gate. Names must match in full and in case, so
// gate is not taken for gateway.
TEST(FlagSetParse, MalformedCommandLines) {
  const std::vector<Rejected> cases = {
      {{"---gateway", "g"}, "bad flag syntax: ---gateway"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--Gateway", "g"}, "flag provided but not defined: -Gateway"},
      {{"--gate=g"}, "flag provided but not defined: -gate"},
      {{"--HELP"}, "flag provided but not defined: -HELP"},
      {{"--ou", "u1", "--gateway"}, "flag needs an argument: -gateway"},
      {{"-token"}, "flag needs an argument: -token"},
      {{"--version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
      // The first fault is reported, even with a help request behind it.
      {{"--nope", "--help"}, "flag provided but not defined: -nope"},
  };
  for (const Rejected& c : cases) {
    FlagSet flags = AgentOptions();
    // The rows carry no label, so the expected message serves to find the one that failed.
    EXPECT_EQ(flags.Parse(c.args), Outcome::kMalformed) << c.message;
    EXPECT_EQ(flags.error(), c.message);
  }
}

// A bad switch value is echoed back quoted so that invisible or broken bytes
// in it can be seen in the message.
TEST(FlagSetParse, BadBooleanValueIsQuotedWithEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},   // printable UTF-8 stays
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                               // stray and cut-off bytes
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},             // overlong, surrogate
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b", R"("\u0085\u00a0\u200b")"},      // invisible code points
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                          // private use, plane 15
  };
  for (const auto& [value, quoted] : cases) {
    FlagSet flags = AgentOptions();
    // The value must be joined with =, since a switch would leave a separate word alone and parse
    // without fault.
    ASSERT_EQ(flags.Parse({"-version=" + value}), Outcome::kMalformed) << quoted;
    EXPECT_EQ(flags.error(), "invalid boolean value " + quoted + " for -version: parse error");
  }
}

// Listing works without a Parse before it. It sorts by name, puts the word string behind the
// options that take a value but not behind the switch, and prints the program name as it was
// passed in.
TEST(FlagSetListing, AgentOptionsInNameOrder) {
  // Spaces and tabs count: two spaces stand before each option, four spaces and a tab before its
  // description.
  EXPECT_EQ(AgentOptions().Listing("./bin/yorlix-apm-agent"),
            "Usage of ./bin/yorlix-apm-agent:\n"
            "  -api-key-id string\n"
            "    \tAPI key client ID (exchanges for gateway token automatically)\n"
            "  -api-key-secret string\n"
            "    \tAPI key client secret\n"
            "  -cluster-name string\n"
            "    \tKubernetes cluster name (optional, auto-detected)\n"
            "  -gateway string\n"
            "    \tGateway IP address\n"
            "  -kubeconfig string\n"
            "    \tPath to kubeconfig file (optional, auto-detected)\n"
            "  -ou string\n"
            "    \tOrganizational Unit (UUID)\n"
            "  -token string\n"
            "    \tGateway JWT token for OIDC authentication (from Keycloak)\n"
            "  -version\n"
            "    \tShow version\n");
}

}  // namespace
}  // namespace yorlix::cli
