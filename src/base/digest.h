// Encodings of bytes as text: a digest that can be published where the bytes
// may not, and base64 as Kubernetes keeps a Secret's data.
#pragma once

#include <string>
#include <string_view>

namespace yorlix::base {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64(std::string_view bytes);

}  // namespace yorlix::base
