#include "deploy/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/apm_agent_yaml.h"

namespace yorlix::deploy {
namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceWithoutRescanning) {
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(ReplaceAll("XX", "X", "XX"), "XXXX");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("none", "X", "y"), "none");
}

TEST(RenderManifest, ChangesTheTemplateAtThePlaceholdersOnly) {
  std::string rendered = RenderManifest(kAPMAgentYAML, {"10.0.0.1", "ou-1", "prod", "tok"});
  for (const char* placeholder : {"GATEWAY_IP_PLACEHOLDER", "OU_PLACEHOLDER", "CLUSTER_NAME_PLACEHOLDER",
                                  "GATEWAY_TOKEN_PLACEHOLDER", "GATEWAY_TOKEN_DIGEST_PLACEHOLDER"}) {
    EXPECT_EQ(rendered.find(placeholder), std::string::npos) << placeholder;
  }
  std::string expected(kAPMAgentYAML);
  expected = ReplaceAll(expected, "\"https://GATEWAY_IP_PLACEHOLDER\"", "\"https://10.0.0.1\"");
  expected = ReplaceAll(expected, "\"OU_PLACEHOLDER\"", "\"ou-1\"");
  expected = ReplaceAll(expected, "\"CLUSTER_NAME_PLACEHOLDER\"", "\"prod\"");
  expected = ReplaceAll(expected, "\"GATEWAY_TOKEN_PLACEHOLDER\"", "\"dG9r\"");
  expected = ReplaceAll(expected, "\"GATEWAY_TOKEN_DIGEST_PLACEHOLDER\"",
                        "\"1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62\"");
  EXPECT_EQ(rendered, expected);
}

// The Secret holds the token's bytes in base64 and the pod template their
// SHA-256, whatever the bytes: nothing there needs YAML's escaping, and the
// token itself appears nowhere.
TEST(RenderManifest, TokenAsSecretDataAndPodTemplateDigest) {
  struct Case {
    std::string token, base64, sha256;
  };
  const Case cases[] = {
      {"tok-1", "dG9rLTE=", "65dcf16ea3dfa49069628089eb4a75483070f5584b2a21ee64912b5f621f12da"},
      // Everything the YAML escaping knows: quote, backslash, tab, line
      // breaks, C0 and DEL, NEL and another C1, LS, PS, U+FFFE, U+FFFF.
      {"\"\\\t\n\r\x01\x7f\xc2\x85\xc2\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbe\xef\xbf\xbf",
       "IlwJCg0Bf8KFwoDigKjigKnvv77vv78=", "83d2a458e15a25433178d68220e38517c849b5bfa000273a8bb315b8f958d2f8"},
      {"t\u00f6k-\u65e5-\U0001F511", "dMO2ay3ml6Ut8J+UkQ==",
       "9be8ae77dd2f9fa098ab36501066181358c88f650bd3d6441ea3ff1e70618c0d"},
  };
  for (const Case& c : cases) {
    const std::string rendered = RenderManifest(kAPMAgentYAML, {"10.0.0.1", "ou-1", "prod", c.token});
    EXPECT_NE(rendered.find("type: Opaque\ndata:\n  token: \"" + c.base64 + "\"\n---\n"), std::string::npos)
        << c.base64;
    EXPECT_NE(rendered.find("      labels:\n        app: yox-apm-agent\n"
                            "      annotations:\n        checksum/gateway-token: \"" + c.sha256 + "\"\n    spec:\n"),
              std::string::npos)
        << c.sha256;
    EXPECT_EQ(rendered.find(c.token), std::string::npos);
  }
}

// The token and its digest go only where the template holds their
// placeholders: a value holding their texts keeps them, whichever value and
// wherever in it. The other three form a chain in fixed order: a later
// placeholder inside an earlier value is filled in turn; an earlier one
// inside a later value stays.
TEST(RenderManifest, PlaceholderTextsInsideTheValues) {
  const std::string tmpl = "g=GATEWAY_IP_PLACEHOLDER o=OU_PLACEHOLDER c=CLUSTER_NAME_PLACEHOLDER "
                           "t=GATEWAY_TOKEN_PLACEHOLDER d=GATEWAY_TOKEN_DIGEST_PLACEHOLDER";
  const std::string token = " t=dA== d=e3b98a4da31a127d4bde6e43033f66ba274cab0eb7eb1c70ec41402bf6273dd8";
  const std::string kToken = "GATEWAY_TOKEN_PLACEHOLDER";
  const std::string kDigest = "GATEWAY_TOKEN_DIGEST_PLACEHOLDER";
  const std::string both = "<" + kToken + "|" + kDigest + ">";
  struct Case {
    std::string gateway, ou, cluster, rendered;
  };
  const Case cases[] = {
      {kToken, "o", "c", "g=" + kToken + " o=o c=c"},
      {kDigest, "o", "c", "g=" + kDigest + " o=o c=c"},
      {"g", kToken, "c", "g=g o=" + kToken + " c=c"},
      {"g", kDigest, "c", "g=g o=" + kDigest + " c=c"},
      {"g", "o", kToken, "g=g o=o c=" + kToken},
      {"g", "o", kDigest, "g=g o=o c=" + kDigest},
      {both, both, both, "g=" + both + " o=" + both + " c=" + both},
      // Brought in by the chain, they stay too.
      {"OU_PLACEHOLDER", "CLUSTER_NAME_PLACEHOLDER", kToken, "g=" + kToken + " o=" + kToken + " c=" + kToken},
      // The chain as it stands, with its escaping.
      {"<OU_PLACEHOLDER>", "GATEWAY_IP_PLACEHOLDER", "c\"", "g=<GATEWAY_IP_PLACEHOLDER> o=GATEWAY_IP_PLACEHOLDER c=c\\\""},
      {"CLUSTER_NAME_PLACEHOLDER", "OU_PLACEHOLDER", "x", "g=x o=OU_PLACEHOLDER c=x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderManifest(tmpl, {c.gateway, c.ou, c.cluster, "t"}), c.rendered + token)
        << c.gateway << " | " << c.ou << " | " << c.cluster;
  }
}

TEST(ApmAgentYaml, IsTheTemplateFile) {
  ASSERT_FALSE(kAPMAgentYAML.empty());
  EXPECT_TRUE(kAPMAgentYAML.starts_with("---\napiVersion: v1\nkind: Namespace\n"));
  EXPECT_TRUE(kAPMAgentYAML.ends_with("\n"));
  EXPECT_EQ(kAPMAgentYAML.find('\0'), std::string_view::npos);
}

// The kinds of a manifest's documents, in order, from their "kind:" lines.
std::vector<std::string> Kinds(std::string_view text) {
  std::vector<std::string> kinds;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with("kind: ")) kinds.emplace_back(line.substr(6));
    at = end + 1;
  }
  return kinds;
}

// The Secret and what goes with it first, the Deployment that reads it and
// the Service second, cut at the document separator, whatever the values
// hold: a line break in a value is escaped, so no value starts a line.
TEST(SplitManifest, AtTheSeparatorBeforeTheDeployment) {
  const std::vector<ManifestValues> values = {
      {"10.0.0.1", "ou-1", "prod", "tok-1"},
      {"g\n---\nkind: Deployment\n", "\nkind: Deployment\n---\n", "---\n", "t\n---\nkind: Deployment\n"},
  };
  for (const ManifestValues& v : values) {
    SCOPED_TRACE(v.gatewayIP);
    const std::string manifest = RenderManifest(kAPMAgentYAML, v);
    const base::Result<ManifestParts> parts = SplitManifest(manifest);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first + parts->second, manifest);
    EXPECT_EQ(Kinds(parts->first), (std::vector<std::string>{"Namespace", "Secret", "ConfigMap"}));
    EXPECT_EQ(Kinds(parts->second), (std::vector<std::string>{"Deployment", "Service"}));
    EXPECT_TRUE(parts->second.starts_with("---\napiVersion: apps/v1\nkind: Deployment\n"));
    EXPECT_TRUE(parts->first.ends_with("\n"));
  }

  for (const std::string_view text : {"", "---\nkind: Secret\n", "---\n  kind: Deployment\n", "kind: Deployments\n"}) {
    const base::Result<ManifestParts> none = SplitManifest(text);
    ASSERT_FALSE(none) << text;
    EXPECT_EQ(none.error().message(), "the manifest has no Deployment");
  }
}

// Each part is applied alone, and kubectl refuses a file without objects
// ("no objects passed to apply"): nothing, or nothing but separators and
// comments, before the Deployment fails the split instead.
TEST(SplitManifest, NothingBeforeTheDeploymentIsRefused) {
  for (const std::string_view text : {"kind: Deployment\n---\nkind: Service\n", "---\nkind: Deployment\n",
                                      "# agent\n\n---\n...\n  \n---\nkind: Deployment\n"}) {
    const base::Result<ManifestParts> parts = SplitManifest(text);
    ASSERT_FALSE(parts) << text;
    EXPECT_EQ(parts.error().message(), "the manifest has no object before its Deployment");
  }
  const base::Result<ManifestParts> least = SplitManifest("kind: Namespace\n---\nkind: Deployment\n");
  ASSERT_TRUE(least);
  EXPECT_EQ(least->first, "kind: Namespace\n");
  EXPECT_EQ(least->second, "---\nkind: Deployment\n");
}

}  // namespace
}  // namespace yorlix::deploy
