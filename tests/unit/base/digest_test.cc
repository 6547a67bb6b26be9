#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace yorlix::base {
namespace {

// Known answers: RFC 4648's test vectors and FIPS 180-2's, plus bytes that
// are not ASCII and a length that is no multiple of the block or the group.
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

}  // namespace
}  // namespace yorlix::base
