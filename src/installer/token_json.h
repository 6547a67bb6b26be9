#pragma once

#include <string>
#include <string_view>

#include "installer/error.h"

namespace yorlix {

// The compact request body {"client_id":...,"client_secret":...} with the
// gateway's escaping rules (HTML-safe, invalid UTF-8 bytes become U+FFFD).
std::string EncodeTokenRequest(std::string_view clientID, std::string_view clientSecret);

// Reads the token out of an answer body. Fails when the body is not exactly
// one JSON value, not an object (or null), or its token member is neither a
// string nor null. An absent token yields the empty text.
Result<std::string> DecodeTokenResponse(std::string_view body);

}  // namespace yorlix
