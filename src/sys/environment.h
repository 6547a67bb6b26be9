#pragma once

#include <string>
#include <vector>

namespace yorlix::sys {

// The process's environment as "NAME=value" entries, in order.
std::vector<std::string> CurrentEnvironment();

// Keeps only the last entry of each name (case-sensitive; the name is the
// text before the first "="), preserving the order of the kept entries.
std::vector<std::string> ReduceEnvironment(const std::vector<std::string>& entries);

// The value of an environment variable, empty when unset; of several
// entries with that name, the last.
std::string GetEnv(const char* name);

}  // namespace yorlix::sys
