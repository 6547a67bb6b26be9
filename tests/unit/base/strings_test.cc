#include "base/strings.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace yorlix::base {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  ctx \n", "ctx"},
      {"\t\v\f\r ctx a \n", "ctx a"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", "x"},        // NEL, NBSP, ideographic, LS
      {"\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},  // en quad .. hair, NNBSP, MMSP
      {"\xE1\x9A\x80" "1" "\xE2\x80\xA9", "1"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xA0x\x85", "\xA0x\x85"},          // lone continuation bytes are not characters
      {" \xC2 ", "\xC2"},
      {" \n\t ", ""},
      {"", ""},
      {"a \n b", "a \n b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyFieldsAndTheEmptyTextHasNone) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(Split("a::b:", ':'), (Fields{"a", "", "b", ""}));
  EXPECT_EQ(Split(":", ':'), (Fields{"", ""}));
  EXPECT_EQ(Split("one", ':'), (Fields{"one"}));
  EXPECT_EQ(Split("", ':'), Fields{});
}

TEST(LowerInitial, LowersAWordButNotAnAcronym) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Broken pipe", "broken pipe"},
      {"CPU time limit exceeded", "CPU time limit exceeded"},
      {"I/O possible", "I/O possible"},
      {"RFS specific error", "RFS specific error"},
      {"already lower", "already lower"},
      {"X", "X"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerInitial(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yorlix::base
