// The gateway token that the cluster's Secret holds before we apply ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/run_program.h"

namespace yorlix::deploy {

// Standard base64 with its padding, as Kubernetes writes a Secret's data;
// nothing when `text` is anything else (other alphabets, missing padding,
// stray characters).
std::optional<std::string> DecodeBase64(std::string_view text);

// What a query of the Secret's data (one that ignores a missing Secret)
// tells about the token the cluster holds.
struct LiveToken {
  enum class Kind {
    kNoSecret,    // the query succeeded and printed nothing: nothing stored yet
    kRead,        // the query succeeded with valid base64: `token` is what is stored
    kUnreadable,  // anything else: a failed, killed or stopped query, or other text
  };
  Kind kind = Kind::kUnreadable;
  std::string token;  // for kRead
};

// Judges the query's outcome; white space around its output is ignored.
LiveToken LiveTokenFrom(const sys::CapturedRun& query);

}  // namespace yorlix::deploy
