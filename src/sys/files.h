// Plain file-system operations on paths.
#pragma once

#include <string>

#include "base/error.h"

namespace yorlix::sys {

// True when a status query of `path` succeeds, following links; directories
// count. Missing paths, dangling links and unreachable paths do not.
bool FileExists(const std::string& path);

// Creates or truncates `path` with permission bits `perm` and writes `content`.
base::Status WriteFile(const std::string& path, const std::string& content, unsigned perm);

}  // namespace yorlix::sys
