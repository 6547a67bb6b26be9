/*
 * Writes bytes as hex, base64, YAML or JSON text through functions that keep no state between
 * calls. The two escapers each walk the value once from left to right. The YAML one matches byte
 * patterns and copies whatever it does not list, while the JSON one passes every non-ASCII byte
 * through the utf8 helpers and replaces what they reject.
 */
#include "base/encoders.h"

#include <sha2.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace yorlix::base {

namespace {

// Writes exactly four digits, so `unit` must fit in 16 bits; there is no surrogate pair for larger
// values. The callers pass only ASCII characters, U+2028 and U+2029.
void AppendJsonHexEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  std::array<char, SHA256_DIGEST_STRING_LENGTH> hex{};
  SHA256Data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hex.data());
  return std::string(hex.data(), SHA256_DIGEST_STRING_LENGTH - 1);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes enter as zeros, which keeps the bytes present at the top of the 24 bits,
      // where the shifts below expect them.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    // n bytes fill n + 1 sextets; the rest of the four are padding.
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string EscapeYamlDoubleQuoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // YAML reads NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR inside a quoted
    // scalar as line breaks; their escapes keep them as themselves.
    std::string_view rest = value.substr(i);
    // The loop's own ++i passes the first byte, so each branch skips only the remaining ones. This
    // test must stay ahead of the general C1 test, which would also match C2 85 and write \x85.
    if (rest.starts_with("\xC2\x85")) { out += "\\N"; ++i; continue; }
    if (rest.starts_with("\xE2\x80\xA8")) { out += "\\L"; i += 2; continue; }
    if (rest.starts_with("\xE2\x80\xA9")) { out += "\\P"; i += 2; continue; }
    // The other C1 controls and U+FFFE/U+FFFF may not stand raw anywhere in
    // a YAML stream: a parser refuses the whole manifest.
    if (c == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) < 0xA0 &&
        static_cast<unsigned char>(rest[1]) >= 0x80) {
      // After a C2 lead the code point equals the second byte, so C2 9B becomes \x9B.
      const auto code = static_cast<unsigned char>(rest[1]);
      out += "\\x";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
      ++i;
      continue;
    }
    if (rest.starts_with("\xEF\xBF\xBE")) { out += "\\uFFFE"; i += 2; continue; }
    if (rest.starts_with("\xEF\xBF\xBF")) { out += "\\uFFFF"; i += 2; continue; }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Longer UTF-8 sequences pass through here one byte at a time.
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string EncodeJsonString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendJsonHexEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendJsonHexEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8::SequenceLength(value, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end a statement in older JavaScript, so
    // they are escaped like the HTML-significant characters.
    const char32_t rune = utf8::Decode(value, i, length);
    if (rune == 0x2028 || rune == 0x2029) {
      AppendJsonHexEscape(out, rune);
    } else {
      out.append(value.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace yorlix::base
