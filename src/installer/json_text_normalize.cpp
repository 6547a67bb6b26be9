/*
 * Walks JSON text once, switching between string and non-string state, and copies it while
 * replacing the pieces a strict reader would reject. The state matters because digits inside a
 * string must stay, and an escaped quote must not end the string. Structure is not checked.
 */
#include "installer/json_text_normalize.h"

#include <optional>

#include "installer/utf8.h"

namespace yorlix {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  // Each step consumes one part of the grammar, and only a run used up to its end passes. "01"
  // fails because the leading 0 stands alone and leaves i at 1 of 2.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<unsigned> HexUnit(std::string_view text, std::size_t pos) {
  // Fewer than four characters left means no unit. Otherwise each digit shifts in four bits, so
  // "00e9" gives 0xE9.
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (IsDigit(c)) {
      value |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value |= c - 'A' + 10;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool IsHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies one escape sequence starting at the backslash at `i`; returns the
// position after it.
std::size_t CopyEscape(std::string_view text, std::size_t i, std::string& out) {
  // Taking both characters together keeps \" from ending the string. For a lone backslash at the
  // end, substr yields one character and the returned position lies past the end, which stops the
  // caller's loop.
  if (i + 1 >= text.size() || text[i + 1] != 'u') {
    out.append(text.substr(i, 2));
    return i + 2;
  }
  const auto unit = HexUnit(text, i + 2);
  if (!unit) {
    out.append(text.substr(i, 2));
    return i + 2;
  }
  if (IsHighSurrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
    if (const auto next = HexUnit(text, i + 8); next && IsLowSurrogate(*next)) {
      out.append(text.substr(i, 12));
      return i + 12;
    }
  }
  if (IsHighSurrogate(*unit) || IsLowSurrogate(*unit)) {
    out += "\\ufffd";
  } else {
    out.append(text.substr(i, 6));
  }
  return i + 6;
}

}  // namespace

std::string NormalizeJsonTextForStrictParser(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        out += c;
        ++i;
      } else if (c == '\\') {
        i = CopyEscape(text, i, out);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t length = utf8::SequenceLength(text, i);
        if (length == 0) {
          out += utf8::kReplacement;
          // Advancing a single byte lets the next one start a valid sequence of its own.
          ++i;
        } else {
          out.append(text.substr(i, length));
          i += length;
        }
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      std::size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      // Taking the longest run keeps "1-2" whole, so it fails the check and is copied unchanged.
      const std::string_view run = text.substr(i, end - i);
      if (IsJsonNumber(run)) {
        // "1e999" becomes "0" and four spaces, the same length. The run holds at least its first
        // character, so size() - 1 cannot wrap.
        out += '0';
        out.append(run.size() - 1, ' ');
      } else {
        out.append(run);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace yorlix
