// The client's settings come from environment variables; the caller says
// how they are read, so the program has one rule for a name given twice.
#pragma once

#include <functional>
#include <string>

namespace yorlix::http {

// The value of an environment variable, empty when unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;

}  // namespace yorlix::http
