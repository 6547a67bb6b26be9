#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yorlix::sys {

// The process's environment as "NAME=value" entries, in order.
std::vector<std::string> CurrentEnvironment();

// Keeps only the last entry of each name (case-sensitive; the name is the
// text before the first "="), preserving the order of the kept entries.
std::vector<std::string> ReduceEnvironment(const std::vector<std::string>& entries);

// `entries` without any entry of the given names, every one of a name that
// appears more than once included.
std::vector<std::string> WithoutVariables(std::vector<std::string> entries,
                                          std::span<const std::string_view> names);

// The value of an environment variable, empty when unset; of several
// entries with that name, the last.
std::string GetEnv(const char* name);

}  // namespace yorlix::sys
