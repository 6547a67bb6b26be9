#pragma once

#include <string>
#include <string_view>

namespace yorlix::cli {

// The text in double quotes, with backslash escapes for the quote, the
// backslash and anything that would not show up as itself on a terminal:
// named escapes (\n, \t, ...) where they exist, \xNN for other control
// characters and for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// other invisible characters. Printable UTF-8 is kept as written, so a
// message naming a bad value stays readable while still showing every byte.
std::string QuotedText(std::string_view text);

}  // namespace yorlix::cli
