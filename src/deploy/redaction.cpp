#include "deploy/redaction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/encoders.h"
#include "base/quote.h"

namespace yorlix::deploy {

namespace {

constexpr std::string_view kMask = "[REDACTED]";

// `text` as it stands inside a JSON string written by kubectl.
std::string InsideJsonString(std::string_view text) {
  const std::string quoted = base::EncodeJsonString(text);
  return quoted.substr(1, quoted.size() - 2);
}

// `text` as Go's strconv.Quote (%q) writes it between its quotes: API
// server validation messages and kubectl's errors quote values so.
std::string InsideGoQuotes(std::string_view text) {
  const std::string quoted = base::Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The name of a "token" member, by depth: in the text itself, in the text
// of a JSON string, in the text of a JSON string inside that.
constexpr std::array<std::string_view, 3> kTokenNames = {
    R"("token")",
    R"(\"token\")",
    R"(\\\"token\\\")",
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a text the way a JSON reader would see it `depth` strings deep:
// depth 0 is the text itself, depth d the content of a JSON string in the
// text of depth d - 1, its escapes undone. Only '"', '\\' and white space
// matter to the callers, so every escape but \n, \r and \t stands for its
// letter. Nothing at any depth runs past a line end of the text itself: a
// JSON string holds none, and the line end is the console's, not the
// value's.
class NestedText {
 public:
  NestedText(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

  size_t Position() const { return pos_; }

  // The next character at `depth`; none where the line or the text ends or
  // the string that holds this depth closes.
  std::optional<char> Next(size_t depth) {
    if (depth == 0) {
      if (pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r') return std::nullopt;
      return text_[pos_++];
    }
    const std::optional<char> c = Next(depth - 1);
    if (!c || *c == '"') return std::nullopt;
    if (*c != '\\') return c;
    const std::optional<char> escaped = Next(depth - 1);
    if (!escaped) return std::nullopt;
    switch (*escaped) {
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return escaped;
    }
  }

 private:
  std::string_view text_;
  size_t pos_;
};

// Where the string value of a member whose name ends at `pos`, `depth`
// strings deep, starts: past white space, the colon, white space and the
// opening quote, as JSON allows them at that depth (a pretty-printed
// annotation holds "token": "…"). None when something else follows.
std::optional<size_t> StartOfStringValue(std::string_view text, size_t pos, size_t depth) {
  NestedText reader(text, pos);
  bool colon = false;
  for (;;) {
    const std::optional<char> c = reader.Next(depth);
    if (!c) return std::nullopt;
    if (IsJsonSpace(*c)) continue;
    if (!colon && *c == ':') {
      colon = true;
      continue;
    }
    if (colon && *c == '"') return reader.Position();
    return std::nullopt;
  }
}

// Where the string value that starts at `start`, `depth` strings deep, ends:
// before its closing quote, or where the line, the text or an enclosing
// string ends.
size_t EndOfStringValue(std::string_view text, size_t start, size_t depth) {
  NestedText reader(text, start);
  for (;;) {
    const size_t before = reader.Position();
    const std::optional<char> c = reader.Next(depth);
    if (!c || *c == '"') return before;
    if (*c == '\\' && !reader.Next(depth)) return reader.Position();
  }
}

// Every occurrence of `what` in `text`, overlapping ones included.
void AddOccurrences(std::string_view text, std::string_view what, std::vector<std::pair<size_t, size_t>>& spans) {
  for (size_t hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, hit + 1)) {
    spans.emplace_back(hit, hit + what.size());
  }
}

// Appends the mask for `stretch`, one per line it spans: a line end in it is
// kept, so masking never joins two lines.
void AppendMask(std::string& out, std::string_view stretch) {
  for (size_t from = 0;;) {
    const size_t lineEnd = stretch.find('\n', from);
    if (lineEnd != from && from < stretch.size()) out.append(kMask);
    if (lineEnd == std::string_view::npos) return;
    out += '\n';
    from = lineEnd + 1;
  }
}

}  // namespace

TokenRedactor::TokenRedactor(std::string_view token) {
  const std::string escaped = InsideJsonString(token);
  const std::string quoted = InsideGoQuotes(token);
  forms_ = {std::string(token), escaped, InsideJsonString(escaped), base::Base64(token),
            quoted,             InsideGoQuotes(quoted), InsideJsonString(quoted)};
  std::ranges::sort(forms_);
  const auto [first, last] = std::ranges::unique(forms_);
  forms_.erase(first, last);
  std::erase_if(forms_, [](const std::string& form) { return form.empty(); });
}

std::string TokenRedactor::RedactLine(std::string_view line) const {
  std::string shown = Redact(line);
  if (!line.ends_with('\n')) shown += '\n';
  return shown;
}

std::string TokenRedactor::Redact(std::string_view text) const {
  // Everything to mask is found in the text as kubectl wrote it, then masked
  // at once: masking one stretch before looking for the next could break up
  // a longer form that holds a shorter one, or a member's opening that holds
  // a form, and leave the rest in view.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t depth = 0; depth < kTokenNames.size(); ++depth) {
    const std::string_view name = kTokenNames[depth];
    for (size_t hit = text.find(name); hit != std::string_view::npos; hit = text.find(name, hit + 1)) {
      const std::optional<size_t> start = StartOfStringValue(text, hit + name.size(), depth);
      if (!start) continue;
      const size_t end = EndOfStringValue(text, *start, depth);
      if (end > *start) spans.emplace_back(*start, end);
    }
  }
  for (const std::string& form : forms_) AddOccurrences(text, form, spans);
  if (spans.empty()) return std::string(text);

  std::ranges::sort(spans);
  std::string out;
  size_t shown = 0;  // text before this is written or masked
  for (size_t i = 0; i < spans.size();) {
    const size_t start = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text, shown, start - shown);
    AppendMask(out, text.substr(start, end - start));
    shown = end;
  }
  out.append(text, shown);
  return out;
}

}  // namespace yorlix::deploy
