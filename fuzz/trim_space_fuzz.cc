// TrimSpace against a plain definition: read the text as a row of characters
// (a byte that starts no well-formed sequence is a character of its own that
// is never white space) and drop white-space characters from both ends.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "check.h"
#include "utf8_reference.h"

namespace {

bool IsWhiteSpace(char32_t c) {
  constexpr char32_t kSpaces[] = {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', 0x85, 0xA0, 0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                                  0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t s : kSpaces) {
    if (c == s) return true;
  }
  return false;
}

std::string_view ReferenceTrim(std::string_view text) {
  std::vector<fuzz_reference::Rune> runes;
  for (std::string_view rest = text; !rest.empty();) {
    runes.push_back(fuzz_reference::NextRune(rest));
    rest.remove_prefix(runes.back().length);
  }
  size_t first = 0, last = runes.size();
  auto space = [&](size_t i) { return runes[i].valid && IsWhiteSpace(runes[i].code); };
  while (first < last && space(first)) text.remove_prefix(runes[first++].length);
  while (last > first && space(last - 1)) text.remove_suffix(runes[--last].length);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = yorlix::base::TrimSpace(text);
  const std::string_view expected = ReferenceTrim(text);
  Require(trimmed == expected, "TrimSpace matches the reference");
  Require(trimmed.empty() || (trimmed.data() >= text.data() &&
                              trimmed.data() + trimmed.size() <= text.data() + text.size()),
          "the result lies inside the input");
  return 0;
}
