// Keeping gateway tokens out of what kubectl writes while it handles the
// manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yorlix::deploy {

// Replaces by "[REDACTED]" every form in which kubectl can write this run's
// token: the token itself, as kubectl's JSON encoder writes it inside a
// string (\" and \\, and <, >, & as \u003c, \u003e, \u0026), that form
// escaped once more (the last-applied annotation is JSON inside a JSON
// string), its base64 (the Secret's data), and as Go's %q writes it between
// its quotes (\" and \\, <, > and & as they are; the API server's
// validation messages and kubectl's errors quote values so), that form
// escaped once more both ways (a quoted message inside JSON, or quoted
// again).
//
// Beside those, a token already in the cluster shows when kubectl prints the
// live Secret (it does when it cannot make its patch): the value of every
// JSON member named "token" is masked too, whatever it holds, at the three
// depths kubectl writes it: "token":"…" (the Secret's data, the old
// last-applied configuration as kubectl prints it), \"token\":\"…\" (that
// configuration inside the live object's annotation) and
// \\\"token\\\":\\\"…\\\" (one level deeper), with any JSON white space around
// the colon at its own depth (a pretty-printed annotation holds
// "token": "…"). Such a value runs to the end of its string at its own
// depth, escaped quotes and backslashes included, or to the end of the line
// or of the text.
//
// Where masked stretches overlap they become one "[REDACTED]"; stretches that
// only touch stay two. A line end is never masked: a stretch across one is
// masked on each side of it.
class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token);

  std::string Redact(std::string_view text) const;

  // A line of kubectl's standard error as it is shown: masked, and ended
  // with a line feed when it has none (kubectl's last line may lack one), so
  // that whatever we write next starts on a line of its own.
  std::string RedactLine(std::string_view line) const;

 private:
  std::vector<std::string> forms_;  // none empty
};

}  // namespace yorlix::deploy
