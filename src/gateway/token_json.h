#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yorlix::gateway {

// The compact request body {"client_id":"...","client_secret":"..."}. Values
// are written by base::EncodeJsonString: safe to embed in HTML (<, > and &
// as \u00XX, U+2028/U+2029 escaped), every byte that is not valid UTF-8 as
// \ufffd, so encoding never fails.
std::string EncodeTokenRequest(std::string_view clientID, std::string_view clientSecret);

// Reads the token out of an answer body, which must be exactly one JSON value:
// an object or null. Members named "token" in any letter case are read in text
// order, so the last string wins and null leaves the token as it was; any
// other kind of value there fails. An absent token yields the empty text.
base::Result<std::string> DecodeTokenResponse(std::string_view body);

}  // namespace yorlix::gateway
