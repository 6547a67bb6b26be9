#include "deploy/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "sys/environment.h"
#include "sys/interrupts.h"

namespace yorlix::deploy {

using base::Fail;
using base::Result;
using base::SystemReason;

Result<TempDir> TempDir::Create(const std::string& prefix, const std::string& fileName) {
  std::string base = sys::GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::random_device entropy;
  std::mt19937 random(entropy());
  for (int attempt = 0;; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(random());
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
