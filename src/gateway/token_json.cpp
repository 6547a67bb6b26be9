#include "gateway/token_json.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/encoders.h"
#include "base/utf8.h"

namespace yorlix::gateway {

using base::Fail;
using base::Result;

namespace {

// Unicode simple case folding, reduced to what can match an ASCII name: the
// only non-ASCII characters whose fold orbit holds an ASCII letter are the
// Kelvin sign (k) and the long s (s).
bool EqualsFoldingCase(std::string_view name, std::string_view asciiLowerTarget) {
  std::size_t t = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (t == asciiLowerTarget.size()) return false;
    char32_t rune;
    const std::size_t length = base::utf8::SequenceLength(name, i);
    if (length == 0) {
      rune = 0xFFFD;
      i += 1;
    } else {
      rune = base::utf8::Decode(name, i, length);
      i += length;
    }
    if (rune >= 'A' && rune <= 'Z') rune += 'a' - 'A';
    if (rune == 0x212A) rune = 'k';
    if (rune == 0x017F) rune = 's';
    if (rune != static_cast<unsigned char>(asciiLowerTarget[t])) return false;
    ++t;
  }
  return t == asciiLowerTarget.size();
}

// Walks the parse events so that duplicate members are seen in text order
// and the value kinds of the token member can be told apart. A wrong kind is
// remembered rather than reported at once: a syntax error anywhere in the
// body takes precedence over it.
class TokenReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string token;
  std::string typeError;  // first value of the wrong kind, if any
  std::string syntaxError;

  bool null() override { return Scalar("null", nullptr); }
  bool boolean(bool) override { return Scalar("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return Scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number", nullptr); }
  bool string(string_t& value) override { return Scalar("string", &value); }
  bool binary(binary_t&) override { return Scalar("binary", nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && tokenValueNext_) NoteTypeError("an object");
    tokenValueNext_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    tokenValueNext_ = depth_ == 1 && (name == "token" || EqualsFoldingCase(name, "token"));
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) NoteTopLevelTypeError("an array");
    if (depth_ == 1 && tokenValueNext_) NoteTypeError("an array");
    tokenValueNext_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = WithoutExceptionTag(ex.what());
    return false;
  }

 private:
  bool Scalar(std::string_view kind, string_t* text) {
    if (depth_ == 0) {
      if (kind != "null") NoteTopLevelTypeError(std::string("a ") + std::string(kind));
      return true;
    }
    if (depth_ == 1 && tokenValueNext_) {
      if (text != nullptr) {
        token = std::move(*text);
      } else if (kind != "null") {
        NoteTypeError(std::string("a ") + std::string(kind));
      }
    }
    tokenValueNext_ = false;
    return true;
  }

  void NoteTypeError(const std::string& what) {
    if (typeError.empty()) typeError = "the \"token\" member holds " + what + ", not a string";
  }
  void NoteTopLevelTypeError(const std::string& what) {
    if (typeError.empty()) typeError = "the answer is " + what + ", not an object";
  }

  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] " and
  // quotes the text it last read, which may hold part of a token; neither
  // belongs in a message that reaches the console.
  static std::string WithoutExceptionTag(std::string message) {
    if (message.starts_with('[')) {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    static constexpr std::string_view kLastRead = "; last read: '";
    if (const auto start = message.find(kLastRead); start != std::string::npos) {
      const auto expected = message.rfind("'; expected ");
      const auto stop = expected != std::string::npos && expected >= start + kLastRead.size() - 1
                            ? expected + 1
                            : message.size();
      message.erase(start, stop - start);
    }
    return message;
  }

  int depth_ = 0;
  bool tokenValueNext_ = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<unsigned> HexUnit(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (IsDigit(c)) {
      value |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value |= c - 'A' + 10;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

bool IsHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies one escape sequence starting at the backslash at `i`; returns the
// position after it.
std::size_t CopyEscape(std::string_view text, std::size_t i, std::string& out) {
  if (i + 1 >= text.size() || text[i + 1] != 'u') {
    out.append(text.substr(i, 2));
    return i + 2;
  }
  const auto unit = HexUnit(text, i + 2);
  if (!unit) {
    out.append(text.substr(i, 2));
    return i + 2;
  }
  if (IsHighSurrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
    if (const auto next = HexUnit(text, i + 8); next && IsLowSurrogate(*next)) {
      out.append(text.substr(i, 12));
      return i + 12;
    }
  }
  if (IsHighSurrogate(*unit) || IsLowSurrogate(*unit)) {
    out += "\\ufffd";
  } else {
    out.append(text.substr(i, 6));
  }
  return i + 6;
}

// Rewrites JSON text that is valid but that nlohmann's strict reader would
// refuse, leaving its structure and its validity otherwise unchanged:
//  - inside strings, bytes that are not valid UTF-8 become U+FFFD, and \u
//    escapes of unpaired surrogates become \ufffd;
//  - every well-formed number becomes 0 padded with spaces, so huge exponents
//    cannot overflow (the token answer never needs a number's value).
// Malformed text stays malformed, so the reader still reports it.
std::string NormalizeJsonTextForStrictParser(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        out += c;
        ++i;
      } else if (c == '\\') {
        i = CopyEscape(text, i, out);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t length = base::utf8::SequenceLength(text, i);
        if (length == 0) {
          out += base::utf8::kReplacement;
          ++i;
        } else {
          out.append(text.substr(i, length));
          i += length;
        }
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      std::size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      const std::string_view run = text.substr(i, end - i);
      if (IsJsonNumber(run)) {
        out += '0';
        out.append(run.size() - 1, ' ');
      } else {
        out.append(run);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string EncodeTokenRequest(std::string_view clientID, std::string_view clientSecret) {
  return "{\"client_id\":" + base::EncodeJsonString(clientID) + ",\"client_secret\":" +
         base::EncodeJsonString(clientSecret) + "}";
}

Result<std::string> DecodeTokenResponse(std::string_view body) {
  // A byte order mark is not white space in JSON, though nlohmann skips it.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character U+FEFF looking for the beginning of a value");
  }
  const std::string text = NormalizeJsonTextForStrictParser(body);
  TokenReader reader;
  nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!reader.syntaxError.empty()) return Fail(reader.syntaxError);
  if (!reader.typeError.empty()) return Fail(reader.typeError);
  return std::move(reader.token);
}

}  // namespace yorlix::gateway
