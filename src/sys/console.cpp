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
      return;  // A closed console is not worth failing a deployment over.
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
