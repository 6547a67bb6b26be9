/*
 * Quotes text for messages by decoding it one UTF-8 sequence at a time and choosing a short
 * escape, the raw bytes or a hex escape for each. Bytes that do not decode are kept visible as
 * their own value, not replaced.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace yorlix::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Separators other than the plain space, format controls, private use and
// noncharacters do not show as themselves; everything else non-ASCII is
// taken as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask ignores the plane, so the last two code points of each plane match: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8::SequenceLength(text, i);
    // Advancing by a single byte lets a valid character right after a stray byte still be read
    // whole.
    if (length == 0) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    const char32_t r = utf8::Decode(text, i, length);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, length));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace yorlix::base
