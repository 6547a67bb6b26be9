#include "deploy/temp_dir.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "sys/environment.h"
#include "sys/interrupts.h"

namespace yorlix::deploy {

using base::Fail;
using base::Result;
using base::SystemReason;

// Straight from getrandom rather than std::random_device: with the C++
// runtime linked in statically (release builds), that one brings in
// arc4random and with it a need for glibc 2.36. The name only has to be hard
// to guess ahead; mkdir's EEXIST and the 0700 mode do the rest.
std::uint32_t TempDirNameNumber(int attempt, RandomSource random) {
  std::uint32_t number = 0;
  if (random(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number)) return number;
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<std::uint32_t>((now ^ (static_cast<std::uint64_t>(::getpid()) << 32)) * 0x9E3779B97F4A7C15ULL >> 32) +
         static_cast<std::uint32_t>(attempt);
}

Result<TempDir> TempDir::Create(const std::string& prefix, const std::string& fileName) {
  std::string base = sys::GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  for (int attempt = 0;; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(TempDirNameNumber(attempt));
    // The directory and its removal on a signal come into being together.
    const sys::interrupts::HeldSignals held;
    if (::mkdir(path.c_str(), 0700) == 0) {
      sys::interrupts::RegisterCleanup(path, path + "/" + fileName);
      return TempDir(path, fileName);
    }
    if (errno != EEXIST || attempt >= 10000) return Fail("mkdir " + path + ": " + SystemReason(errno));
  }
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), fileName_(std::move(other.fileName_)) {
  other.path_.clear();
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  const sys::interrupts::HeldSignals held;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  sys::interrupts::UnregisterCleanup();
  path_.clear();
}

}  // namespace yorlix::deploy
