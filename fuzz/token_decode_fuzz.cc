// The token answer decoder on arbitrary bodies: a token or an error, never a
// crash or a hang, and no parser internals in the message. Where nlohmann's
// own strict reader accepts the body as an object with a single "token"
// member holding a string, the decoder must return that string.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "gateway/token_json.h"

namespace {

// How often "token" occurs in the body in any ASCII letter case.
size_t TokenMentions(std::string_view body) {
  size_t n = 0;
  for (size_t i = 0; i + 5 <= body.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < 5 && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(body[i + k])) == "token"[k];
    }
    n += match;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const yorlix::base::Result<std::string> token = yorlix::gateway::DecodeTokenResponse(body);
  if (!token) {
    const std::string& message = token.error().message();
    Require(!message.empty(), "an error has a message");
    Require(!message.starts_with("[json.exception"), "no parser tag in the message");
    Require(message.find("last read") == std::string::npos, "no echo of the body in the message");
  }

  // Bodies starting with a byte order mark are refused on purpose, though
  // nlohmann would skip the mark.
  if (body.starts_with("\xEF\xBB\xBF") || TokenMentions(body) != 1) return 0;
  const nlohmann::json dom = nlohmann::json::parse(body, nullptr, false);
  if (dom.is_discarded() || !dom.is_object()) return 0;
  const auto member = dom.find("token");
  if (member == dom.end() || !member->is_string()) return 0;
  Require(token.has_value() && *token == member->get<std::string>(),
          "a body nlohmann reads as {\"token\": string} yields that string");
  return 0;
}
