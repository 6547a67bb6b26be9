/*
 * Checks and decodes single UTF-8 sequences. SequenceLength must come first, because Decode tests
 * nothing and relies on the length it reported.
 */
#include "base/utf8.h"

namespace yorlix::base::utf8 {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t SequenceLength(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[pos + i]);
  };
  const std::size_t left = text.size() - pos;
  // Reads without a bounds check, so `pos` must be below text.size().
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;

  // The second byte's range is narrowed for the leads that could otherwise
  // start an overlong form, a surrogate or a value beyond U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads of the later bytes, which could otherwise run past the end.
  if (left < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

char32_t Decode(std::string_view text, std::size_t pos, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  // Keeps the lead's payload bits: for E2 82 AC the mask is 0x0F, and the value grows from 0x2 to
  // 0x82 to 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return value;
}

}  // namespace yorlix::base::utf8
