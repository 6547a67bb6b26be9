/*
 * Checks Quote against a table of inputs and their expected quoted forms.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace yorlix::base {
namespace {

TEST(Quote, EscapesWhatWouldNotShowAsItself) {
  const struct {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"https://gw:8443/x", R"("https://gw:8443/x")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"bad\xff\xC3", R"("bad\xff\xc3")"},
      {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8|\xEF\xBB\xBF", R"("\u0085|\u00a0|\u2028|\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
  };
  // Failures print the expected form, as the raw input may hold control bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.input), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace yorlix::base
