// Keeping the gateway token out of what kubectl writes while it handles the
// manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yorlix::deploy {

// Replaces every form in which kubectl can write the token by "[REDACTED]":
// the token itself, as kubectl's JSON encoder writes it inside a string
// (\" and \\, and <, >, & as \u003c, \u003e, \u0026), that form escaped once
// more (the last-applied annotation is JSON inside a JSON string), and its
// base64 (the Secret's data).
class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token);

  std::string Redact(std::string_view text) const;

 private:
  std::vector<std::string> forms_;  // longest first, none empty
};

// `text` as it stands inside a JSON string written by kubectl.
std::string EscapeJSONLikeKubectl(std::string_view text);

}  // namespace yorlix::deploy
