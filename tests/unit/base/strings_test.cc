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

// Bytes of the cut set go at the ends named, however many; inside, and every
// other byte, stay.
TEST(TrimCutset, RemovesTheSetsBytesAtTheEndsNamedOnly) {
  struct Case {
    std::string_view in, cutset, left, right, both;
  };
  const Case cases[] = {
      {" \t a b \r\n", " \t\r\n", "a b \r\n", " \t a b", "a b"},
      {"\v\fx\v\f", kAsciiSpace, "x\v\f", "\v\fx", "x"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"\r\n", " \t", "\r\n", "\r\n", "\r\n"},
      {" \t\n", kAsciiSpace, "", "", ""},
      {"", kAsciiSpace, "", "", ""},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right);
    EXPECT_EQ(Trim(c.in, c.cutset), c.both);
  }
}

// Only A-Z change: other bytes, UTF-8 sequences and the characters just
// beside the letters in ASCII included, stay as they are.
TEST(ToLowerAscii, LowersTheAsciiLettersAlone) {
  EXPECT_EQ(ToLowerAscii("HTTPS_Proxy@[Z]"), "https_proxy@[z]");
  EXPECT_EQ(ToLowerAscii("\xC3\x80\xC3\x89x"), "\xC3\x80\xC3\x89x");  // À É
  EXPECT_EQ(ToLowerAscii(""), "");
  EXPECT_EQ(ToLowerAscii('Q'), 'q');
  EXPECT_EQ(ToLowerAscii('\xC9'), '\xC9');
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Location", "location", true},
      {"LOCATION", "location", true},
      {"Locatio", "location", false},
      {"Location ", "location", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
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
