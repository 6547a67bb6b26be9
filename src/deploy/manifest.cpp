#include "deploy/manifest.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoders.h"
#include "base/strings.h"

namespace yorlix::deploy {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

std::string RenderManifest(std::string_view manifestTemplate, const ManifestValues& values) {
  // The Secret holds the token under data, whose encoded value kubectl
  // compares like any other field, so an unchanged token applies as
  // unchanged. The pod template carries only the token's digest: a new token
  // changes the template and the apply itself rolls the agent, which reads
  // the token only when its container starts.
  //
  // The token and its digest go in first, at the template's own placeholders
  // only: a gateway, OU or cluster name holding a token placeholder's text
  // must not bring the token into the Deployment's environment, which more
  // people may read than the Secret. Neither base64 nor hex holds a '_', so
  // no placeholder can be formed in or around them by the steps after.
  std::string text = ReplaceAll(manifestTemplate, "GATEWAY_TOKEN_PLACEHOLDER", base::Base64(values.gatewayToken));
  text = ReplaceAll(text, "GATEWAY_TOKEN_DIGEST_PLACEHOLDER", base::Sha256Hex(values.gatewayToken));
  const std::array<std::pair<std::string_view, const std::string*>, 3> replacements = {{
      {"GATEWAY_IP_PLACEHOLDER", &values.gatewayIP},
      {"OU_PLACEHOLDER", &values.ou},
      {"CLUSTER_NAME_PLACEHOLDER", &values.clusterName},
  }};
  for (const auto& [placeholder, value] : replacements) {
    text = ReplaceAll(text, placeholder, base::EscapeYamlDoubleQuoted(*value));
  }
  return text;
}

namespace {

// Whether kubectl would find nothing to apply in `part` ("no objects passed
// to apply"): it has no line but blank ones, document markers and comments.
bool HoldsNoObject(std::string_view part) {
  return std::ranges::all_of(base::Split(part, '\n'), [](std::string_view line) {
    line = base::TrimSpace(line);
    return line.empty() || line == "---" || line == "..." || line.starts_with('#');
  });
}

}  // namespace

base::Result<ManifestParts> SplitManifest(std::string_view manifest) {
  // Every value stands inside a double-quoted scalar with its line breaks
  // escaped, so lines that start a document or name its kind are the
  // template's own.
  constexpr std::string_view kKind = "kind: Deployment\n";
  std::size_t kind = manifest.starts_with(kKind) ? 0 : manifest.find("\n" + std::string(kKind));
  if (kind == std::string_view::npos) return base::Fail("the manifest has no Deployment");
  if (kind > 0) ++kind;
  std::size_t separator = 0;
  if (const std::size_t before = manifest.rfind("\n---\n", kind); before != std::string_view::npos) {
    separator = before + 1;
  }
  ManifestParts parts{std::string(manifest.substr(0, separator)), std::string(manifest.substr(separator))};
  // Each part is applied alone, and kubectl refuses a file without objects.
  if (HoldsNoObject(parts.first)) return base::Fail("the manifest has no object before its Deployment");
  if (HoldsNoObject(parts.second)) return base::Fail("the manifest has no object from its Deployment on");
  return parts;
}

}  // namespace yorlix::deploy
