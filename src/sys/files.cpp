/*
 * Checks for paths and writes whole files with plain system calls, reporting a failure with its
 * step, path and reason.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace yorlix::sys {

using base::Fail;
using base::Ok;
using base::Status;
using base::SystemReason;

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status WriteFile(const std::string& path, const std::string& content, unsigned perm) {
  // The mode, less the umask, applies only to a newly created file; an existing one keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail("open " + path + ": " + SystemReason(errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + SystemReason(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only here.
  if (::close(fd) != 0) return Fail("close " + path + ": " + SystemReason(errno));
  return Ok();
}

}  // namespace yorlix::sys
