/*
 * Turns bytes into text two ways, hashing through the sha2 library and regrouping three bytes into
 * four base64 letters.
 */
#include "base/digest.h"

#include <sha2.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace yorlix::base {

std::string Sha256Hex(std::string_view bytes) {
  std::array<char, SHA256_DIGEST_STRING_LENGTH> hex{};
  SHA256Data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hex.data());
  // SHA256Data ends the digits with a NUL that must stay out of the string.
  return std::string(hex.data(), SHA256_DIGEST_STRING_LENGTH - 1);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    // n bytes fill n + 1 sextets; the rest of the four are padding.
    for (size_t k = 0; k < 4; ++k) {
      // For "M" (0x4D) group is 0x4D0000 and n is 1, so letters 19 and 16 give "TQ", then "==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace yorlix::base
