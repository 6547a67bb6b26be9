#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// An independent reading of UTF-8 for the properties to compare against,
// written from the table of well-formed byte sequences rather than from the
// program's own decoder.
namespace fuzz_reference {

struct Rune {
  char32_t code;  // meaningful only when valid
  size_t length;  // bytes taken: the sequence, or 1 for a byte that starts none
  bool valid;
};

// The well-formed sequence at the start of `text`, or one stray byte.
inline Rune NextRune(std::string_view text) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) return {lead, 1, true};
  // Lead byte: sequence length and the allowed range of the second byte.
  size_t length = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, lo = 0xA0;
  else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) length = 3;
  else if (lead == 0xED) length = 3, hi = 0x9F;
  else if (lead == 0xF0) length = 4, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else if (lead == 0xF4) length = 4, hi = 0x8F;
  else return {0, 1, false};
  if (text.size() < length || b(1) < lo || b(1) > hi) return {0, 1, false};
  char32_t code = lead & (0xFF >> (length + 1));
  code = (code << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {0, 1, false};
    code = (code << 6) | (b(i) & 0x3F);
  }
  return {code, length, true};
}

inline bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const Rune r = NextRune(text);
    if (!r.valid) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

}  // namespace fuzz_reference
