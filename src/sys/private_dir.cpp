#include "sys/private_dir.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "sys/environment.h"
#include "sys/interrupts.h"
#include "sys/private_dir_name.h"

namespace yorlix::sys {

using base::Fail;
using base::Result;
using base::SystemReason;

namespace private_dir_name {

// Straight from getrandom rather than std::random_device: with the C++
// runtime linked in statically (release builds), that one brings in
// arc4random and with it a need for glibc 2.36. The name only has to be hard
// to guess ahead; mkdir's EEXIST and the 0700 mode do the rest.
std::uint32_t Number(int attempt, RandomSource random) {
  std::uint32_t number = 0;
  if (random(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number)) return number;
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<std::uint32_t>((now ^ (static_cast<std::uint64_t>(::getpid()) << 32)) * 0x9E3779B97F4A7C15ULL >> 32) +
         static_cast<std::uint32_t>(attempt);
}

}  // namespace private_dir_name

Result<PrivateDir> PrivateDir::Create(const std::string& prefix, const std::vector<std::string>& fileNames) {
  if (fileNames.size() > interrupts::kMaxCleanupFiles) {
    return Fail("private directory: " + std::to_string(fileNames.size()) + " files, at most " +
                std::to_string(interrupts::kMaxCleanupFiles));
  }
  std::string base = GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  for (int attempt = 0;; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(private_dir_name::Number(attempt));
    // The directory and its removal on a signal come into being together.
    const interrupts::HeldSignals held;
    if (::mkdir(path.c_str(), 0700) == 0) {
      std::vector<std::string> files;
      files.reserve(fileNames.size());
      for (const std::string& name : fileNames) files.push_back(path + "/" + name);
      interrupts::RegisterCleanup(path, files);
      return PrivateDir(path);
    }
    if (errno != EEXIST || attempt >= 10000) return Fail("mkdir " + path + ": " + SystemReason(errno));
  }
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateDir::~PrivateDir() { Remove(); }

void PrivateDir::Remove() {
  if (path_.empty()) return;
  const interrupts::HeldSignals held;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  interrupts::UnregisterCleanup();
  path_.clear();
}

}  // namespace yorlix::sys
