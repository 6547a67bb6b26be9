/*
 * Copies, filters and searches the process's environment as flat "NAME=value" strings.
 * ChildEnvironment chains the list functions: copy, drop the credentials, append KUBECONFIG,
 * reduce, so an appended entry replaces an inherited one.
 */
#include "sys/environment.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace yorlix::sys {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

std::vector<std::string> ReduceEnvironment(const std::vector<std::string>& entries) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  // Going backwards meets the last entry of a name first: A=1, B=2, A=3 keeps A=3 and B=2, and the
  // second reversal returns B=2, A=3.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) kept.push_back(&*it);
  }
  std::vector<std::string> reduced;
  reduced.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) reduced.push_back(**it);
  return reduced;
}

std::vector<std::string> WithoutVariables(std::vector<std::string> entries,
                                          std::span<const std::string_view> names) {
  std::erase_if(entries, [&](const std::string& entry) {
    // Without a "=", find gives npos and the whole entry counts as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::ranges::find(names, name) != names.end();
  });
  return entries;
}

std::string GetEnv(const char* name) {
  // The last entry of a name, the one children see after the reduction.
  const std::string_view wanted(name);
  std::string value;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The size test guards the index; the "=" test stops HOME from matching HOMEDIR=x.
    if (entry.size() > wanted.size() && entry[wanted.size()] == '=' && entry.starts_with(wanted)) {
      value = entry.substr(wanted.size() + 1);
    }
  }
  return value;
}

}  // namespace yorlix::sys
