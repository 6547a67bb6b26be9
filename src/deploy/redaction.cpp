#include "deploy/redaction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/encoders.h"

namespace yorlix::deploy {

namespace {

constexpr std::string_view kMask = "[REDACTED]";

// `text` as it stands inside a JSON string written by kubectl.
std::string InsideJsonString(std::string_view text) {
  const std::string quoted = base::EncodeJsonString(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The opening of a "token" member's string value, by depth: in the text
// itself, in the text of a JSON string, in the text of a JSON string inside
// that.
constexpr std::array<std::string_view, 3> kTokenMembers = {
    R"("token":")",
    R"(\"token\":\")",
    R"(\\\"token\\\":\\\")",
};

// Reads a text the way a JSON reader would see it `depth` strings deep:
// depth 0 is the text itself, depth d the content of a JSON string in the
// text of depth d - 1, its escapes undone. Only '"' and '\\' matter to the
// caller, so every other escape stands for its letter.
class NestedText {
 public:
  NestedText(std::string_view text, size_t pos) : text_(text), pos_(pos) {}

  size_t Position() const { return pos_; }

  // The next character at `depth`; none where the text ends or the string
  // that holds this depth closes.
  std::optional<char> Next(size_t depth) {
    if (depth == 0) {
      if (pos_ >= text_.size()) return std::nullopt;
      return text_[pos_++];
    }
    const std::optional<char> c = Next(depth - 1);
    if (!c || *c == '"') return std::nullopt;
    if (*c != '\\') return c;
    return Next(depth - 1);
  }

 private:
  std::string_view text_;
  size_t pos_;
};

// Where the string value that starts at `start`, `depth` strings deep, ends:
// before its closing quote, or where the text or an enclosing string ends.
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

}  // namespace

TokenRedactor::TokenRedactor(std::string_view token) {
  const std::string escaped = InsideJsonString(token);
  forms_ = {std::string(token), escaped, InsideJsonString(escaped), base::Base64(token)};
  std::erase_if(forms_, [](const std::string& form) { return form.empty(); });
}

std::string TokenRedactor::Redact(std::string_view text) const {
  // Everything to mask is found in the text as kubectl wrote it, then masked
  // at once: masking one stretch before looking for the next could break up
  // a longer form that holds a shorter one, or a member's opening that holds
  // a form, and leave the rest in view.
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t depth = 0; depth < kTokenMembers.size(); ++depth) {
    const std::string_view opening = kTokenMembers[depth];
    for (size_t hit = text.find(opening); hit != std::string_view::npos; hit = text.find(opening, hit + 1)) {
      const size_t start = hit + opening.size();
      const size_t end = EndOfStringValue(text, start, depth);
      if (end > start) spans.emplace_back(start, end);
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
    out.append(kMask);
    shown = end;
  }
  out.append(text, shown);
  return out;
}

}  // namespace yorlix::deploy
