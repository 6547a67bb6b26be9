#include "deploy/redaction.h"

#include <algorithm>

#include "base/digest.h"
#include "deploy/manifest.h"
#include "gateway/token_json.h"

namespace yorlix::deploy {

std::string EscapeJSONLikeKubectl(std::string_view text) {
  const std::string quoted = gateway::EncodeJsonString(text);
  return quoted.substr(1, quoted.size() - 2);
}

TokenRedactor::TokenRedactor(std::string_view token) {
  const std::string escaped = EscapeJSONLikeKubectl(token);
  forms_ = {std::string(token), escaped, EscapeJSONLikeKubectl(escaped), base::Base64(token)};
  // A longer form may hold a shorter one; replacing the shorter first would
  // leave the rest of the longer in view.
  std::ranges::sort(forms_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::erase_if(forms_, [](const std::string& form) { return form.empty(); });
}

std::string TokenRedactor::Redact(std::string_view text) const {
  std::string out(text);
  for (const std::string& form : forms_) out = ReplaceAll(out, form, "[REDACTED]");
  return out;
}

}  // namespace yorlix::deploy
