#include "deploy/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace yorlix::deploy {
namespace {

struct Case {
  std::string token, line, shown;
};

// Tokens whose forms hold one another: masking one form before the others
// would leave part of a longer one in view, and masking occurrences one by
// one would leave what two overlapping ones share.
TEST(TokenRedactor, FormsThatHoldOneAnother) {
  const Case cases[] = {
      // \ written once and twice escaped holds the shorter forms.
      {"\\", R"x(x\y)x", "x[REDACTED]y"},
      {"\\", R"x(x\\y)x", "x[REDACTED]y"},
      {"\\", R"x(x\\\\y)x", "x[REDACTED]y"},
      // Q's base64 holds Q.
      {"Q", "data UQ== end", "data [REDACTED] end"},
      {"Q", "Q UQ==", "[REDACTED] [REDACTED]"},
      // \" escaped (\\\") holds it, and that escaped again holds both.
      {"\\\"", R"x(a\\\"b)x", "a[REDACTED]b"},
      {"\\\"", R"x(a\\\\\\\"b)x", "a[REDACTED]b"},
      // < escaped twice (\\u003c) holds it escaped once (\u003c).
      {"<", R"x(a\\u003cb)x", "a[REDACTED]b"},
      {"<", R"x(a\u003cb<c)x", "a[REDACTED]b[REDACTED]c"},
      // Occurrences that overlap are one stretch; ones that only touch, two.
      {"aba", "ababa", "[REDACTED]"},
      {"ab", "abab", "[REDACTED][REDACTED]"},
      {"tok", "no token here: to-k", "no [REDACTED]en here: to-k"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRedactor(c.token).Redact(c.line), c.shown) << c.token << " in " << c.line;
}

// A token already in the cluster is masked wherever kubectl writes a JSON
// member named "token": in the object itself, in its last-applied
// configuration (JSON inside a JSON string) and one level deeper. The old
// token here holds a quote and a backslash, escaped at each depth.
TEST(TokenRedactor, ValuesOfTokenMembersAtThreeDepths) {
  const Case cases[] = {
      {"new", R"x({"token":"o\"l\\d"})x", R"x({"token":"[REDACTED]"})x"},
      {"new", R"x({"a":"{\"token\":\"o\\\"l\\\\d\"}"})x", R"x({"a":"{\"token\":\"[REDACTED]\"}"})x"},
      {"new", R"x({"b":"{\"a\":\"{\\\"token\\\":\\\"o\\\\\\\"l\\\\\\\\d\\\"}\"}"})x",
       R"x({"b":"{\"a\":\"{\\\"token\\\":\\\"[REDACTED]\\\"}\"}"})x"},
      // kubectl's "current:" of a Secret an earlier release wrote (token
      // under stringData), whose annotation was broken.
      {"new",
       R"x({"apiVersion":"v1","data":{"token":"b2xk"},"kind":"Secret","metadata":{"annotations":)x"
       R"x({"kubectl.kubernetes.io/last-applied-configuration":"{\"apiVersion\":\"v1\",\"kind\":\"Secret\",)x"
       R"x(\"stringData\":{\"token\":\"o\\\"l\\\\d\"}"},"name":"yox-apm-agent-token"}})x",
       R"x({"apiVersion":"v1","data":{"token":"[REDACTED]"},"kind":"Secret","metadata":{"annotations":)x"
       R"x({"kubectl.kubernetes.io/last-applied-configuration":"{\"apiVersion\":\"v1\",\"kind\":\"Secret\",)x"
       R"x(\"stringData\":{\"token\":\"[REDACTED]\"}"},"name":"yox-apm-agent-token"}})x"},
      // Only a quote at a value's own depth ends it: one escaped for a
      // deeper level does not.
      {"new", R"x("token":"a\\\"b" x)x", R"x("token":"[REDACTED]" x)x"},
      {"new", R"x(\"token\":\"a\\\\\\\"b\" x)x", R"x(\"token\":\"[REDACTED]\" x)x"},
      // A value cut off by the end of the line, or of the string that holds it.
      {"new", R"x("token":"abc)x", R"x("token":"[REDACTED])x"},
      {"new", R"x("token":"abc\)x", R"x("token":"[REDACTED])x"},
      {"new", R"x({"a":"\"token\":\"abc","b":"c"})x", R"x({"a":"\"token\":\"[REDACTED]","b":"c"})x"},
      {"new", R"x("a":"\\\"token\\\":\\\"abc\"} x")x", R"x("a":"\\\"token\\\":\\\"[REDACTED]\"} x")x"},
      // Every member so named, this run's token or not, in one stretch with
      // a form of this run's token it overlaps.
      {"new", R"x("token":"bmV3","token":"old")x", R"x("token":"[REDACTED]","token":"[REDACTED]")x"},
      {"ne", R"x("token":"xnew" new)x", R"x("token":"[REDACTED]" [REDACTED]w)x"},
      // This run's token holding a member's opening does not hide the member.
      {"token", R"x({"token":"old"})x", R"x({"[REDACTED]":"[REDACTED]"})x"},
      // Nothing else is a token member.
      {"new", R"x("token":"" "tokens":"x" "mytoken":"x" "Token":"x" token:x)x",
       R"x("token":"" "tokens":"x" "mytoken":"x" "Token":"x" token:x)x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRedactor(c.token).Redact(c.line), c.shown) << c.line;
}

// A hand-written or pretty-printed configuration holds its members with
// white space around the colon: any that JSON allows at the member's own
// depth, where a line break or a tab deeper down is written escaped.
TEST(TokenRedactor, WhiteSpaceAroundTheColonAtEachDepth) {
  const Case cases[] = {
      {"new", R"x({"token": "old"})x", R"x({"token": "[REDACTED]"})x"},
      {"new", R"x({"token" :"old"})x", R"x({"token" :"[REDACTED]"})x"},
      {"new", "{\"token\"\t:  \t\"old\"}", "{\"token\"\t:  \t\"[REDACTED]\"}"},
      {"new", R"x({"a":"{\"token\": \"o\\\"ld\"}"})x", R"x({"a":"{\"token\": \"[REDACTED]\"}"})x"},
      {"new", R"x({"a":"{\n  \"token\"\t:\n    \"old\"\n}"})x", R"x({"a":"{\n  \"token\"\t:\n    \"[REDACTED]\"\n}"})x"},
      {"new", R"x("b":"{\"a\":\"{\\\"token\\\" : \\\"old\\\"}\"}")x",
       R"x("b":"{\"a\":\"{\\\"token\\\" : \\\"[REDACTED]\\\"}\"}")x"},
      {"new", R"x(\\\"token\\\":\\n\\t\\\"old\\\")x", R"x(\\\"token\\\":\\n\\t\\\"[REDACTED]\\\")x"},
      // An escape that is white space deeper down only, a missing or second
      // colon, or no string after it: not a token member's string.
      {"new", R"x("token":\n"old" "token" "old" "token": :"old" "token"::"old" "token": old)x",
       R"x("token":\n"old" "token" "old" "token": :"old" "token"::"old" "token": old)x"},
      {"new", R"x("{\"token\":\t \"old\"}")x", R"x("{\"token\":\t \"[REDACTED]\"}")x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRedactor(c.token).Redact(c.line), c.shown) << c.line;
}

// The API server's validation messages and kubectl's errors quote a value
// as Go's %q does: " and \ escaped, <, > and & as they are, control bytes
// and characters that do not print as escapes, printable ones as they are.
// Such a message inside JSON, or quoted again, escapes it once more.
TEST(TokenRedactor, GoQuotedForms) {
  const Case cases[] = {
      {R"(t<"&>\1)", R"x(data[token]: Invalid value: "t<\"&>\\1": bad)x", R"x(data[token]: Invalid value: "[REDACTED]": bad)x"},
      {R"(t<"&>\1)", R"x(error: "Invalid value: \"t<\\\"&>\\\\1\"")x", R"x(error: "Invalid value: \"[REDACTED]\"")x"},
      {R"(t<"&>\1)", R"x({"message":"Invalid value: \"t\u003c\\\"\u0026\u003e\\\\1\""})x",
       R"x({"message":"Invalid value: \"[REDACTED]\""})x"},
      {"\x01\x7f\xff-\u00e9\u200b", R"x(value "\x01\x7f\xff-)x" "\u00e9" R"x(\u200b" and "\\x01\\x7f\\xff-)x" "\u00e9" R"x(\\u200b")x",
       R"x(value "[REDACTED]" and "[REDACTED]")x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRedactor(c.token).Redact(c.line), c.shown) << c.line;
}

// A line end is the console's: masking keeps it, whether a member's value
// is left open before it or a form of the token spans it.
TEST(TokenRedactor, LineEndsAreKept) {
  const Case cases[] = {
      {"new", "{\"token\":\"old\nmodified:\n", "{\"token\":\"[REDACTED]\nmodified:\n"},
      {"new", "\"token\":\"old\\\n", "\"token\":\"[REDACTED]\n"},
      {"new", "{\"token\":\"old\r\n", "{\"token\":\"[REDACTED]\r\n"},
      {"new", "{\"a\":\"{\\\"token\\\":\\\"old\n\\\"\"}\n", "{\"a\":\"{\\\"token\\\":\\\"[REDACTED]\n\\\"\"}\n"},
      {"new", "\\\\\\\"token\\\\\\\":\\\\\\\"old\nx", "\\\\\\\"token\\\\\\\":\\\\\\\"[REDACTED]\nx"},
      {"a\nb", "xa\nby\n", "x[REDACTED]\n[REDACTED]y\n"},
      {"\n", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(TokenRedactor(c.token).Redact(c.line), c.shown) << c.line;
}

// kubectl's last line may lack its line feed; shown, it gets one, so that
// the line we write next does not run on from it.
TEST(TokenRedactor, ShownLinesEndWithALineFeed) {
  const TokenRedactor redactor("new");
  EXPECT_EQ(redactor.RedactLine("error: new"), "error: [REDACTED]\n");
  EXPECT_EQ(redactor.RedactLine("{\"token\":\"old"), "{\"token\":\"[REDACTED]\n");
  EXPECT_EQ(redactor.RedactLine("error: new\n"), "error: [REDACTED]\n");
}

}  // namespace
}  // namespace yorlix::deploy
