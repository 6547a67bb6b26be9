#pragma once

#include <string>
#include <string_view>

namespace yorlix {

// Rewrites JSON text that is valid but that nlohmann's strict reader would
// refuse, leaving its structure and its validity otherwise unchanged:
//  - inside strings, bytes that are not valid UTF-8 become U+FFFD, and \u
//    escapes of unpaired surrogates become \ufffd;
//  - every well-formed number becomes 0 padded with spaces, so huge exponents
//    cannot overflow (the token answer never needs a number's value).
// Malformed text stays malformed, so the reader still reports it.
std::string NormalizeJsonTextForStrictParser(std::string_view text);

}  // namespace yorlix
