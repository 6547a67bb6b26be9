// The masking of kubectl's standard error: random text with this run's token
// hidden in it in every form kubectl or the API server writes it, and
// "token" members at the three depths, compact and spaced, whose values
// (old tokens) may be left open at a line end. Afterwards no form of this
// run's token is left, no character of an old token, and every line end is
// where it was: the text masked at once is the text masked line by line,
// and each line keeps its one line feed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "base/encoders.h"
#include "base/quote.h"
#include "deploy/redaction.h"

namespace {

// Stand in the text only where a test put them: the filler never holds an
// 'O', and every old token starts with one, so an 'O' that is left shows an
// old token that was not masked.
constexpr std::array<std::string_view, 21> kTokenPieces = {
    "a", "Z", "9", "-", "_", "O", "\"", "\\", "<", ">", "&", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
    "\x01", "\x7F", "\t", "\r", "\xFF", "\xE2\x80\x8B", "\xE2\x80\xA8"};
constexpr std::array<std::string_view, 12> kOldPieces = {
    "O", "L", "D", "\"", "\\", "<", "&", " ", "\xC3\xA9", "\x01", "\xFF", "\xF0\x9F\x98\x80"};
constexpr std::array<std::string_view, 23> kFillerPieces = {
    "\"", "\\", ":", " ", "\t", "\n", "\r", "{", "}", ",", "t", "o", "k", "e", "n", "u", "0", "/", "x", "Q",
    "==", "\xC3\xA9", "\xFF"};

template <std::size_t N>
std::string Pieces(FuzzedDataProvider& input, const std::array<std::string_view, N>& pieces, std::size_t most) {
  std::string out;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, most);
  for (std::size_t i = 0; i < count; ++i) out += pieces[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  return out;
}

std::string InsideJsonString(std::string_view text) {
  const std::string quoted = yorlix::base::EncodeJsonString(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string InsideGoQuotes(std::string_view text) {
  const std::string quoted = yorlix::base::Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// `text` as it stands `depth` JSON strings deep.
std::string Nested(std::string text, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) text = InsideJsonString(text);
  return text;
}

// JSON white space as it may stand around a member's colon at `depth`: on
// the line itself only a space or a tab; deeper, line breaks too, escaped.
std::string Space(FuzzedDataProvider& input, std::size_t depth) {
  constexpr std::array<std::string_view, 4> kSpace = {" ", "\t", "\n", "\r"};
  std::string out;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < count; ++i) {
    out += kSpace[input.ConsumeIntegralInRange<std::size_t>(0, depth == 0 ? 1 : 3)];
  }
  return out;
}

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string token = Pieces(input, kTokenPieces, 16);
  if (token.empty()) token = "O";
  const std::string escaped = InsideJsonString(token);
  const std::string quoted = InsideGoQuotes(token);
  const std::vector<std::string> forms = {token,  escaped, InsideJsonString(escaped), yorlix::base::Base64(token),
                                          quoted, InsideGoQuotes(quoted), InsideJsonString(quoted)};

  std::string text;
  for (int piece = 0; piece < 24 && input.remaining_bytes() > 0; ++piece) {
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0:
        text += Pieces(input, kFillerPieces, 12);
        break;
      case 1:
        text += forms[input.ConsumeIntegralInRange<std::size_t>(0, forms.size() - 1)];
        break;
      default: {
        const std::size_t depth = input.ConsumeIntegralInRange<std::size_t>(0, 2);
        const std::string value = input.ConsumeBool() ? yorlix::base::Base64(token) : "O" + Pieces(input, kOldPieces, 8);
        const std::string opening = Nested("\"token\"" + Space(input, depth) + ":" + Space(input, depth) + "\"", depth);
        const std::string member = opening + Nested(InsideJsonString(value), depth) + Nested("\"", depth);
        if (input.ConsumeBool()) {
          text += member;
        } else {
          // Left open: cut somewhere in its value, where the line ends.
          text += member.substr(0, input.ConsumeIntegralInRange(opening.size(), member.size() - 1)) + "\n";
        }
      }
    }
  }

  const yorlix::deploy::TokenRedactor redactor(token);
  const std::string shown = redactor.Redact(text);

  // Masks stand apart from what is left around them.
  std::string left = shown;
  for (std::size_t at = left.find("[REDACTED]"); at != std::string::npos; at = left.find("[REDACTED]", at)) {
    left.replace(at, 10, 1, '\0');
  }
  for (const std::string& form : forms) Require(left.find(form) == std::string::npos, "a form of the token is left");
  Require(left.find('O') == std::string::npos, "an old token is left");

  std::string byLine;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    const std::string lineShown = redactor.Redact(line);
    Require(Count(lineShown, '\n') == Count(line, '\n') && lineShown.ends_with('\n') == line.ends_with('\n'),
            "a line end is masked");
    Require(redactor.RedactLine(line).ends_with('\n'), "a shown line without a line feed");
    byLine += lineShown;
    start += line.size();
  }
  Require(byLine == shown, "masking reaches across a line end");
  return 0;
}
