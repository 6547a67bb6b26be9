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

// The token a query of the Secret's data saw, when it can be trusted: the
// query succeeded and its output, white space around it aside, is non-empty
// valid base64. A first deployment (no Secret yet), a refused or unreachable
// cluster and any other answer all leave it unknown.
std::optional<std::string> LiveTokenFrom(const sys::CapturedRun& query);

}  // namespace yorlix::deploy
