#include "sys/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace yorlix::sys::console {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A console whose reader went away does not get here: the write
      // raises SIGPIPE, which ends the program (after removing the
      // temporary files, see interrupts.h), as Go programs end on a closed
      // standard output. Only when we were started with SIGPIPE ignored
      // (EPIPE), or on another error, is the rest of the text dropped and
      // the run goes on.
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void Err(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void OutLine(std::string_view line) { Out(std::string(line) + '\n'); }
void ErrLine(std::string_view line) { Err(std::string(line) + '\n'); }

}  // namespace yorlix::sys::console
