#include "deploy/manifest.h"

#include <gtest/gtest.h>

#include "deploy/apm_agent_yaml.h"

namespace yorlix::deploy {
namespace {

TEST(EscapeYamlDoubleQuoted, EscapesOnlyWhatAQuotedScalarCannotHold) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain-1.2.3", "plain-1.2.3"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1F\\x7F"},
      {"\x1b[0m", "\\x1B[0m"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"n\xC2\x85l\xE2\x80\xA8p\xE2\x80\xA9", "n\\Nl\\Lp\\P"},
      // Not allowed raw in a YAML stream at all.
      {"\xC2\x80|\xC2\x9F|\xEF\xBF\xBE|\xEF\xBF\xBF", "\\x80|\\x9F|\\uFFFE|\\uFFFF"},
      {"\xEF\xBF\xBD\xEF\xBB\xBF", "\xEF\xBF\xBD\xEF\xBB\xBF"},  // U+FFFD and U+FEFF are fine
      {"\xC2\xA0\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xAA"},
      {"\xff\xC2", "\xff\xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeYamlDoubleQuoted(c.in), c.out) << c.in;
}

TEST(ReplaceAll, ReplacesEveryOccurrenceWithoutRescanning) {
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(ReplaceAll("XX", "X", "XX"), "XXXX");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("none", "X", "y"), "none");
}

TEST(RenderManifest, ChangesTheTemplateAtTheFourPlaceholdersOnly) {
  std::string rendered = RenderManifest(APMAgentYAML, {"10.0.0.1", "ou-1", "prod", "tok"});
  for (const char* placeholder : {"GATEWAY_IP_PLACEHOLDER", "OU_PLACEHOLDER", "CLUSTER_NAME_PLACEHOLDER",
                                  "GATEWAY_TOKEN_PLACEHOLDER"}) {
    EXPECT_EQ(rendered.find(placeholder), std::string::npos) << placeholder;
  }
  std::string expected(APMAgentYAML);
  expected = ReplaceAll(expected, "\"https://GATEWAY_IP_PLACEHOLDER\"", "\"https://10.0.0.1\"");
  expected = ReplaceAll(expected, "\"OU_PLACEHOLDER\"", "\"ou-1\"");
  expected = ReplaceAll(expected, "\"CLUSTER_NAME_PLACEHOLDER\"", "\"prod\"");
  expected = ReplaceAll(expected, "\"GATEWAY_TOKEN_PLACEHOLDER\"", "\"tok\"");
  EXPECT_EQ(rendered, expected);
}

TEST(RenderManifest, ReplacementsFormAChainInFixedOrder) {
  const std::string tmpl = "g=GATEWAY_IP_PLACEHOLDER o=OU_PLACEHOLDER c=CLUSTER_NAME_PLACEHOLDER "
                           "t=GATEWAY_TOKEN_PLACEHOLDER c2=CLUSTER_NAME_PLACEHOLDER";
  // A later placeholder inside an earlier value is filled in turn; an earlier
  // one inside a later value stays.
  EXPECT_EQ(RenderManifest(tmpl, {"<OU_PLACEHOLDER>", "GATEWAY_IP_PLACEHOLDER", "c\"", "t"}),
            "g=<GATEWAY_IP_PLACEHOLDER> o=GATEWAY_IP_PLACEHOLDER c=c\\\" t=t c2=c\\\"");
}

TEST(ApmAgentYaml, IsTheTemplateFile) {
  ASSERT_FALSE(APMAgentYAML.empty());
  EXPECT_TRUE(APMAgentYAML.starts_with("---\napiVersion: v1\nkind: Namespace\n"));
  EXPECT_TRUE(APMAgentYAML.ends_with("\n"));
  EXPECT_EQ(APMAgentYAML.find('\0'), std::string_view::npos);
}

}  // namespace
}  // namespace yorlix::deploy
