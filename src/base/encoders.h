// Bytes written as text for the places the program puts them: a YAML
// double-quoted scalar, a JSON string, a Secret's base64 data, a digest that
// can be published where the bytes may not. The manifest, the token request
// and the masking of kubectl's output all write through these, so what is
// masked is byte for byte what was written.
#pragma once

#include <string>
#include <string_view>

namespace yorlix::base {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64(std::string_view bytes);

// `value` as it must appear between the quotes of a double-quoted YAML
// scalar, so that it reads back as exactly `value`.
std::string EscapeYamlDoubleQuoted(std::string_view value);

// `value` as one JSON string, quotes included, the way Go's encoding/json
// writes it (and with it kubectl): \" \\ \b \f \n \r \t, other C0 controls
// and the HTML-significant <, > and & as \u00XX, U+2028/U+2029 escaped, and
// every byte that is not valid UTF-8 as \ufffd, so encoding never fails.
std::string EncodeJsonString(std::string_view value);

}  // namespace yorlix::base
