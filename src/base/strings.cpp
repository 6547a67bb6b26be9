#include "base/strings.h"

#include <cstdint>
#include <optional>

namespace yorlix::base {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 sequence of exactly `text.size()` bytes.
std::optional<char32_t> DecodeExact(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const size_t n = text.size();
  if (n == 1) {
    return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  }
  uint8_t lead = byte(0);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (want != n || lead > 0xF4) return std::nullopt;
  char32_t c = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// Length of the white-space character that `text` starts with, or 0.
size_t LeadingSpace(std::string_view text) {
  for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    if (auto c = DecodeExact(text.substr(0, n))) return IsSpace(*c) ? n : 0;
  }
  return 0;
}

// Length of the white-space character that `text` ends with, or 0.
size_t TrailingSpace(std::string_view text) {
  for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    if (auto c = DecodeExact(text.substr(text.size() - n))) return IsSpace(*c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace yorlix::base
