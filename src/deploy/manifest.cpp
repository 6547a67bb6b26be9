#include "deploy/manifest.h"

#include <array>
#include <utility>

#include "base/digest.h"

namespace yorlix::deploy {

std::string EscapeYamlDoubleQuoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // YAML reads NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR inside a quoted
    // scalar as line breaks; their escapes keep them as themselves.
    std::string_view rest = value.substr(i);
    if (rest.starts_with("\xC2\x85")) { out += "\\N"; ++i; continue; }
    if (rest.starts_with("\xE2\x80\xA8")) { out += "\\L"; i += 2; continue; }
    if (rest.starts_with("\xE2\x80\xA9")) { out += "\\P"; i += 2; continue; }
    // The other C1 controls and U+FFFE/U+FFFF may not stand raw anywhere in
    // a YAML stream: a parser refuses the whole manifest.
    if (c == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) < 0xA0 &&
        static_cast<unsigned char>(rest[1]) >= 0x80) {
      const auto code = static_cast<unsigned char>(rest[1]);
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
      ++i;
      continue;
    }
    if (rest.starts_with("\xEF\xBF\xBE")) { out += "\\uFFFE"; i += 2; continue; }
    if (rest.starts_with("\xEF\xBF\xBF")) { out += "\\uFFFF"; i += 2; continue; }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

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
  const std::string tokenBase64 = base::Base64(values.gatewayToken);
  const std::string tokenDigest = base::Sha256Hex(values.gatewayToken);
  const std::array<std::pair<std::string_view, const std::string*>, 5> replacements = {{
      {"GATEWAY_IP_PLACEHOLDER", &values.gatewayIP},
      {"OU_PLACEHOLDER", &values.ou},
      {"CLUSTER_NAME_PLACEHOLDER", &values.clusterName},
      {"GATEWAY_TOKEN_PLACEHOLDER", &tokenBase64},
      {"GATEWAY_TOKEN_DIGEST_PLACEHOLDER", &tokenDigest},
  }};
  std::string text(manifestTemplate);
  for (const auto& [placeholder, value] : replacements) {
    text = ReplaceAll(text, placeholder, EscapeYamlDoubleQuoted(*value));
  }
  return text;
}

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
  return ManifestParts{std::string(manifest.substr(0, separator)), std::string(manifest.substr(separator))};
}

}  // namespace yorlix::deploy
