#include "base/encoders.h"

#include <gtest/gtest.h>

#include <string>

namespace yorlix::base {
namespace {

// RFC 4648's vectors: every length modulo 3, so each padding (none, "==",
// "=") and the group boundaries around it.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string bytes, base64;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64(c.bytes), c.base64) << c.bytes;
}

// Known answers: FIPS 180-2's, plus bytes that are not ASCII (the last two
// letters of the alphabet, + and /) and a length that is no multiple of the
// block or the group.
TEST(Digest, Base64AndSha256OfKnownInputs) {
  struct Case {
    std::string bytes, base64, sha256;
  };
  const Case cases[] = {
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "YWJj", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"ab", "YWI=", "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {"tok-1", "dG9rLTE=", "65dcf16ea3dfa49069628089eb4a75483070f5584b2a21ee64912b5f621f12da"},
      {"\xfb\xff\xbf", "+/+/", "337672c9cc7a511cf6fe0529536304247a5abc8584da9f2f1853c1cc74a61003"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "YWJjZGJjZGVjZGVmZGVmZ2VmZ2hmZ2hpZ2hpamhpamtpamtsamtsbWtsbW5sbW5vbW5vcG5vcHE=",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64(c.bytes), c.base64) << c.bytes;
    EXPECT_EQ(Sha256Hex(c.bytes), c.sha256) << c.bytes;
  }
}

TEST(EscapeYamlDoubleQuoted, EscapesOnlyWhatAQuotedScalarCannotHold) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain-1.2.3", "plain-1.2.3"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l1\nl2\r\tx", "l1\\nl2\\r\\tx"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1F\\x7F"},
      {"\x1b[0m", "\\x1B[0m"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"n\xC2\x85l\xE2\x80\xA8p\xE2\x80\xA9", "n\\Nl\\Lp\\P"},
      // Not allowed raw in a YAML stream at all.
      {"\xC2\x80|\xC2\x9F|\xEF\xBF\xBE|\xEF\xBF\xBF", "\\x80|\\x9F|\\uFFFE|\\uFFFF"},
      {"\xEF\xBF\xBD\xEF\xBB\xBF", "\xEF\xBF\xBD\xEF\xBB\xBF"},  // U+FFFD and U+FEFF are fine
      {"\xC2\xA0\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xAA"},
      {"\xff\xC2", "\xff\xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeYamlDoubleQuoted(c.in), c.out) << c.in;
}

// The escaping inside a JSON string (every branch) is pinned with the token
// request body, which is written with it (tests/unit/gateway); here only the
// quotes around it.
TEST(EncodeJsonString, QuotesTheEscapedText) {
  EXPECT_EQ(EncodeJsonString(""), "\"\"");
  EXPECT_EQ(EncodeJsonString("a\"<\\"), R"("a\"\u003c\\")");
}

}  // namespace
}  // namespace yorlix::base
