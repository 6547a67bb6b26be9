#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yorlix::sys {

// Resolves a program name the way a shell would, but refuses a match found
// through a relative search-path entry (such as "." or an empty entry): the
// program that runs must not depend on the current directory. A name with a
// "/" is returned unchanged.
base::Result<std::string> LookPath(std::string_view name, std::string_view searchPath);

}  // namespace yorlix::sys
