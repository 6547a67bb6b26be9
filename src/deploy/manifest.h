#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yorlix::deploy {

// Replaces every occurrence of `from` in `text` by `to`, left to right,
// without rescanning what was inserted.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

struct ManifestValues {
  std::string gatewayIP;
  std::string ou;
  std::string clusterName;
  std::string gatewayToken;
};

// Fills the template's placeholders, each value escaped for the
// double-quoted scalar it stands in. The token (its base64) and its digest
// (SHA-256 in hex) go only where the template itself holds their
// placeholders. Then gateway, OU and cluster name, one after the other in
// that order, each on the text the previous produced.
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
