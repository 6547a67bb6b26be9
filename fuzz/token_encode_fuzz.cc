// The request body encoder: nlohmann's strict reader decodes the body into
// exactly the two members, client_id first, holding the two values with every
// byte that starts no well-formed UTF-8 sequence replaced by U+FFFD. The body
// is also safe inside HTML: no raw <, > or &, nor raw U+2028 / U+2029.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "gateway/token_json.h"
#include "utf8_reference.h"

namespace {

std::string WithReplacementCharacters(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const fuzz_reference::Rune r = fuzz_reference::NextRune(text);
    if (r.valid) {
      out.append(text.substr(0, r.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string id = input.ConsumeRandomLengthString(1024);
  const std::string secret = input.ConsumeRemainingBytesAsString();
  const std::string body = yorlix::gateway::EncodeTokenRequest(id, secret);

  Require(body.starts_with("{\"client_id\":\""), "client_id comes first");
  Require(body.find_first_of("<>&") == std::string::npos, "no raw <, > or &");
  Require(body.find("\xE2\x80\xA8") == std::string::npos && body.find("\xE2\x80\xA9") == std::string::npos,
          "no raw line or paragraph separator");
  const nlohmann::json dom = nlohmann::json::parse(body, nullptr, false);
  Require(!dom.is_discarded() && dom.is_object() && dom.size() == 2, "the body is an object of two members");
  Require(dom.contains("client_id") && dom["client_id"].is_string() &&
              dom["client_id"].get<std::string>() == WithReplacementCharacters(id),
          "client_id reads back");
  Require(dom.contains("client_secret") && dom["client_secret"].is_string() &&
              dom["client_secret"].get<std::string>() == WithReplacementCharacters(secret),
          "client_secret reads back");
  return 0;
}
