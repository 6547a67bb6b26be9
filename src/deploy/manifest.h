#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yorlix::deploy {

// Writes `value` as it must appear between the quotes of a double-quoted YAML
// scalar, so that it reads back as exactly `value`.
std::string EscapeYamlDoubleQuoted(std::string_view value);

// Replaces every occurrence of `from` in `text` by `to`, left to right,
// without rescanning what was inserted.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

struct ManifestValues {
  std::string gatewayIP;
  std::string ou;
  std::string clusterName;
  std::string gatewayToken;
};

// Fills the template's placeholders, one after the other in the order
// gateway, OU, cluster name, token (its base64), token digest (SHA-256 in
// hex), each on the text the previous produced.
std::string RenderManifest(std::string_view manifestTemplate, const ManifestValues& values);

// A rendered manifest in the two parts that are applied one after the
// other: `first` up to the document separator before the Deployment (the
// Namespace, the Secret and the ConfigMap), `second` from that separator on
// (the Deployment and the Service). `first + second` is the manifest.
struct ManifestParts {
  std::string first;
  std::string second;
};

// Fails when the manifest has no document of kind Deployment.
base::Result<ManifestParts> SplitManifest(std::string_view manifest);

}  // namespace yorlix::deploy
