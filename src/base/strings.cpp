/*
 * Trims, splits, classifies and lowers text without using the locale. The trimming and splitting
 * functions return views into the caller's text, so that text must outlive them, while the
 * lowering ones return copies. White space and control tests work on decoded code points; cutsets
 * and separators are compared byte by byte.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace yorlix::base {
namespace {

// Length of the white-space character that `text` starts with, or 0.
size_t LeadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const size_t n = utf8::SequenceLength(text, 0);
  return n != 0 && IsSpace(utf8::Decode(text, 0, n)) ? n : 0;
}

// Length of the white-space character that `text` ends with, or 0. The last
// character is the one well-formed sequence that ends exactly at the end.
size_t TrailingSpace(std::string_view text) {
  // Tries the shortest ending first. For E3 80 80 (U+3000), lengths 1 and 2 start on continuation
  // bytes and give 0; length 3 matches. If nothing matches, the text ends in a malformed byte and
  // trimming stops there.
  for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    const size_t start = text.size() - n;
    if (utf8::SequenceLength(text, start) == n) return IsSpace(utf8::Decode(text, start, n)) ? n : 0;
  }
  return 0;
}

}  // namespace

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

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool HasSpaceOrControl(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = utf8::SequenceLength(text, at);
    if (n == 0) {
      ++at;
      continue;
    }
    const char32_t c = utf8::Decode(text, at, n);
    if (IsSpace(c) || IsControl(c)) return true;
    at += n;
  }
  return false;
}

// Text that is all white space is used up by the first loop, and the second then finds nothing to
// test.
std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::string_view TrimLeft(std::string_view text, std::string_view cutset) {
  const size_t start = text.find_first_not_of(cutset);
  // When every byte is in the cutset, the result is a default view with a null data pointer, not
  // an empty view inside `text`.
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view TrimRight(std::string_view text, std::string_view cutset) {
  const size_t last = text.find_last_not_of(cutset);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view cutset) {
  return TrimRight(TrimLeft(text, cutset), cutset);
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  for (size_t start = 0;;) {
    const size_t at = text.find(separator, start);
    // For the last field `at` is npos, and the huge count is clamped by substr to the end of the
    // text. After a trailing separator `start` equals the size, which substr accepts, giving an
    // empty field.
    fields.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

std::string LowerInitial(std::string_view text) {
  std::string out(text);
  // A one-letter text stays as it is, since no second letter shows that it is a word.
  if (out.size() > 1 && out[1] >= 'a' && out[1] <= 'z') out[0] = ToLowerAscii(out[0]);
  return out;
}

}  // namespace yorlix::base
