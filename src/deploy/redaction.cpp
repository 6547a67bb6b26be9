#include "deploy/redaction.h"

#include <algorithm>

#include "base/digest.h"
#include "deploy/manifest.h"

namespace yorlix::deploy {

std::string EscapeJSONLikeKubectl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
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
