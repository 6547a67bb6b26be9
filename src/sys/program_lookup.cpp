/*
 * Takes the first search-path entry that holds an executable non-directory; if that entry is
 * relative, the lookup fails rather than trying later ones.
 */
#include "sys/program_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"

namespace yorlix::sys {

using base::Fail;
using base::Result;

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS tests the effective ids, as exec does, where plain access would test the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view searchPath) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (std::string_view dir : base::Split(searchPath, ':')) {
    // "/bin:" splits into "/bin" and "", the latter searched as "."; a wholly empty path has no
    // entries.
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (!IsExecutableFile(candidate)) continue;
    if (dir.front() != '/') {
      return Fail("exec: " + Quoted(name) + ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return Fail("exec: " + Quoted(name) + ": executable file not found in $PATH");
}

}  // namespace yorlix::sys
