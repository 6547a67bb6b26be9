/*
 * Turns a Secret query's outcome into a verdict on the stored token, decoding strictly so that
 * damaged text counts as unreadable, not as a token.
 */
#include "deploy/live_token.h"

#include <utility>

#include "base/strings.h"

namespace yorlix::deploy {

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for '=', so padding anywhere but at the end of the text is refused.
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Padding only closes the last group, and only its last one or two places.
    size_t padding = 0;
    if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
    // Four 6-bit values make 24 bits, cut into three bytes less the padding: "QUI=" gives 16, 20,
    // 8 and 0, so 0x414200, and yields "AB".
    unsigned group = 0;
    for (size_t i = 0; i < 4; ++i) {
      int value = i < 4 - padding ? Sextet(text[at + i]) : 0;
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<unsigned>(value);
    }
    bytes += static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

LiveToken LiveTokenFrom(const sys::CapturedRun& query) {
  // Checked before the output: a failed query that printed nothing would otherwise pass for a
  // missing Secret.
  if (!query.status) return {};
  const std::string_view text = base::TrimSpace(query.output);
  if (text.empty()) return {.kind = LiveToken::Kind::kNoSecret, .token = {}};
  std::optional<std::string> token = DecodeBase64(text);
  if (!token) return {};
  return {.kind = LiveToken::Kind::kRead, .token = std::move(*token)};
}

}  // namespace yorlix::deploy
