#include "gateway/token_json.h"

#include <gtest/gtest.h>

#include <string>

namespace yorlix::gateway {
namespace {

std::string IdOnly(std::string_view id) {
  return "{\"client_id\":\"" + std::string(id) + "\",\"client_secret\":\"s\"}";
}

TEST(EncodeTokenRequest, WritesCompactObjectWithIdFirst) {
  EXPECT_EQ(EncodeTokenRequest("key-1", "s3cr3t"), R"({"client_id":"key-1","client_secret":"s3cr3t"})");
  EXPECT_EQ(EncodeTokenRequest("key-1", ""), R"({"client_id":"key-1","client_secret":""})");
  EXPECT_EQ(EncodeTokenRequest("", ""), R"({"client_id":"","client_secret":""})");
}

struct EscapeCase {
  std::string input;
  std::string written;
};

class EncodeEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(EncodeEscapes, InBothValues) {
  const auto& [input, written] = GetParam();
  EXPECT_EQ(EncodeTokenRequest(input, "s"), IdOnly(written));
  EXPECT_EQ(EncodeTokenRequest("i", input),
            "{\"client_id\":\"i\",\"client_secret\":\"" + written + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeEscapes,
    testing::Values(
        EscapeCase{"a\"b", R"(a\"b)"},
        EscapeCase{"a\\b", R"(a\\b)"},
        EscapeCase{"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        EscapeCase{std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        EscapeCase{"\x0b\x1b", R"(\u000b\u001b)"},
        EscapeCase{"<a>&b", R"(\u003ca\u003e\u0026b)"},
        EscapeCase{"\xE2\x80\xA8|\xE2\x80\xA9", R"(\u2028|\u2029)"},
        // One replacement per offending byte, valid neighbours untouched.
        EscapeCase{"a\xff" "b", R"(a\ufffdb)"},
        EscapeCase{"\xC3\x28", R"(\ufffd()"},
        EscapeCase{"\xE2\x82", R"(\ufffd\ufffd)"},        // truncated sequence
        EscapeCase{"\xC0\xAF", R"(\ufffd\ufffd)"},        // overlong slash
        EscapeCase{"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // UTF-16 surrogate
        EscapeCase{"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // beyond U+10FFFF
        // Passed through: DEL, printable ASCII that HTML escaping leaves alone,
        // and every valid non-ASCII character.
        EscapeCase{"\x7f", "\x7f"},
        EscapeCase{"'/=+", "'/=+"},
        EscapeCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        EscapeCase{"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"}));

struct DecodeCase {
  std::string body;
  std::string token;   // expected token when `error` is empty
  std::string error;   // a fragment of the expected error
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << "body " << testing::PrintToString(c.body); }

class DecodeTokenAnswer : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTokenAnswer, YieldsTokenOrError) {
  const auto& c = GetParam();
  const auto result = DecodeTokenResponse(c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.token);
  } else {
    ASSERT_FALSE(result.has_value()) << "decoded " << *result;
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeTokenAnswer,
    testing::Values(
        DecodeCase{R"({"token":"abc"})", "abc", ""},
        DecodeCase{" \t\r\n{\"token\" : \"abc\"}\n ", "abc", ""},
        DecodeCase{R"({"expires":3600,"token":"abc","scopes":["a",{"b":null}],"x":{"token":5}})", "abc", ""},
        DecodeCase{R"({"Token":"abc"})", "abc", ""},
        DecodeCase{R"({"TOKEN":"abc"})", "abc", ""},
        DecodeCase{"{\"to\xE2\x84\xAA" "en\":\"abc\"}", "abc", ""},  // Kelvin sign folds to k
        DecodeCase{R"({"\u0074oken":"abc"})", "abc", ""},
        // Text order decides among matching members; null changes nothing.
        DecodeCase{R"({"token":"first","Token":"second"})", "second", ""},
        DecodeCase{R"({"TOKEN":"first","token":"second"})", "second", ""},
        DecodeCase{R"({"token":"first","token":null})", "first", ""},
        DecodeCase{R"({"token":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80", ""},
        // Bytes and escapes that are not valid UTF-8 or UTF-16 become U+FFFD.
        DecodeCase{"{\"token\":\"a\xff" "b\"}", "a\xEF\xBF\xBD" "b", ""},
        DecodeCase{R"({"token":"a\ud800b"})", "a\xEF\xBF\xBD" "b", ""},
        DecodeCase{R"({"token":"\udc00\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80", ""},
        DecodeCase{"{\"note\":\"\xC0\xAF\",\"token\":\"t\"}", "t", ""},
        // Numbers elsewhere are skipped whatever their size.
        DecodeCase{R"({"n":1e400,"m":-0.5E-3,"token":"t"})", "t", ""},
        // An answer without a non-empty token is judged by the caller.
        DecodeCase{R"({"token":null})", "", ""},
        DecodeCase{R"({"token":""})", "", ""},
        DecodeCase{R"({"access_token":"abc","tokens":"x","toke":"y"})", "", ""},
        DecodeCase{R"({})", "", ""},
        DecodeCase{"null", "", ""},
        DecodeCase{" null ", "", ""}));

INSTANTIATE_TEST_SUITE_P(
    Refused, DecodeTokenAnswer,
    testing::Values(
        DecodeCase{"", "", "unexpected end of input"},
        DecodeCase{"   ", "", "unexpected end of input"},
        DecodeCase{R"({"token":"abc"} x)", "", "syntax error"},
        DecodeCase{R"({"token":"abc"}{})", "", "syntax error"},
        DecodeCase{R"({"token":"abc",})", "", "syntax error"},
        DecodeCase{R"({"token":"abc")", "", "syntax error"},
        DecodeCase{R"({'token':'abc'})", "", "syntax error"},
        DecodeCase{"{\"token\":\"a\nb\"}", "", "syntax error"},  // raw control character
        DecodeCase{R"({"token":"abc","n":01})", "", "syntax error"},
        DecodeCase{R"({"token":"abc","n":NaN})", "", "syntax error"},
        DecodeCase{"\xEF\xBB\xBF{\"token\":\"abc\"}", "", "U+FEFF"},
        DecodeCase{R"(/*c*/{"token":"abc"})", "", "syntax error"},
        // The token member must be a string (or null).
        DecodeCase{R"({"token":123})", "", "holds a number"},
        DecodeCase{R"({"token":true})", "", "holds a boolean"},
        DecodeCase{R"({"Token":{"value":"abc"}})", "", "holds an object"},
        DecodeCase{R"({"token":["abc"]})", "", "holds an array"},
        DecodeCase{R"({"token":1,"token":"abc"})", "", "holds a number"},
        // The answer must be an object.
        DecodeCase{R"("abc")", "", "is a string"},
        DecodeCase{"42", "", "is a number"},
        DecodeCase{"false", "", "is a boolean"},
        DecodeCase{R"([{"token":"abc"}])", "", "is an array"},
        // A syntax fault is reported ahead of a wrong kind of value.
        DecodeCase{R"({"token":1} x)", "", "syntax error"}));

// The fault's description reaches the console, so it must not quote text of
// the answer, which may be a token.
TEST(DecodeTokenResponse, FaultDescriptionQuotesNothingFromTheAnswer) {
  for (const char* body : {R"({"token":"tok-123"} x)", R"({"token":"tok-123)", R"({"token":"tok-123"'; expected x)"}) {
    const auto result = DecodeTokenResponse(body);
    ASSERT_FALSE(result.has_value()) << body;
    const std::string& message = result.error().message();
    EXPECT_EQ(message.find("tok-123"), std::string::npos) << message;
    EXPECT_FALSE(message.starts_with("[")) << message;
  }
}

}  // namespace
}  // namespace yorlix::gateway
