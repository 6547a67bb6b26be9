#include "cli/quoted_text.h"

#include <cstddef>
#include <cstdio>

namespace yorlix::cli {
namespace {

struct Decoded {
  char32_t rune = 0;
  std::size_t width = 1;
  bool valid = false;
};

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are
// rejected one byte at a time, so each stray byte gets its own \x escape.
Decoded DecodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[at + i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t width = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the 2nd byte
  char32_t rune = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (at + width > text.size()) return {};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char next = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return {};
    rune = (rune << 6) | (next & 0x3F);
  }
  return {rune, width, true};
}

// A deliberately small notion of "printable": controls, separators other than
// the plain space, the common invisible format characters, private-use and
// non-characters are escaped; every other valid code point is shown as is.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, int digits, unsigned long value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*lx", prefix, digits, value);
  out += buffer;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendHex(out, "\\x", 2, r);
  } else if (r < 0x10000) {
    AppendHex(out, "\\u", 4, r);
  } else {
    AppendHex(out, "\\U", 8, r);
  }
}

}  // namespace

std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    if (!d.valid) {
      AppendHex(out, "\\x", 2, static_cast<unsigned char>(text[at]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (IsPrintable(d.rune)) {
      out.append(text.substr(at, d.width));
    } else {
      AppendEscaped(out, d.rune);
    }
    at += d.width;
  }
  out += '"';
  return out;
}

}  // namespace yorlix::cli
