#include "deploy/temp_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "sys/environment.h"

namespace yorlix::deploy {

using base::Fail;
using base::Result;
using base::SystemReason;

namespace {

// SIGPIPE belongs here too: when whoever reads our console goes away (a pipe
// into head, a dead log collector), the next line we print ends the process
// just like an interrupt would, and the manifest must not outlive it.
constexpr std::array<int, 4> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the signal handler removes; plain buffers so the handler touches no
// allocator. Only one directory exists per run.
char gCleanupDir[PATH_MAX];
char gCleanupFile[PATH_MAX];
volatile sig_atomic_t gCleanupArmed = 0;
struct sigaction gPreviousActions[kCleanupSignals.size()];

void RemoveOnSignal(int sig) {
  if (gCleanupArmed) {
    ::unlink(gCleanupFile);
    ::rmdir(gCleanupDir);
  }
  // End the way the signal would have ended us without this handler.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ArmCleanup(const std::string& dir, const std::string& file) {
  std::snprintf(gCleanupDir, sizeof gCleanupDir, "%s", dir.c_str());
  std::snprintf(gCleanupFile, sizeof gCleanupFile, "%s", file.c_str());
  gCleanupArmed = 1;
  struct sigaction action {};
  action.sa_handler = RemoveOnSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
    ::sigaction(kCleanupSignals[i], nullptr, &gPreviousActions[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (gPreviousActions[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kCleanupSignals[i], &action, nullptr);
  }
}

void DisarmCleanup() {
  for (size_t i = 0; i < kCleanupSignals.size(); ++i) {
    ::sigaction(kCleanupSignals[i], &gPreviousActions[i], nullptr);
  }
  gCleanupArmed = 0;
}

// Keeps the cleanup signals away while the directory and its handler are set
// up or torn down together, so neither can be seen half done.
class BlockCleanupSignals {
 public:
  BlockCleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~BlockCleanupSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};


}  // namespace

Result<TempDir> TempDir::Create(const std::string& prefix, const std::string& fileName) {
  std::string base = sys::GetEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::random_device entropy;
  std::mt19937 random(entropy());
  for (int attempt = 0;; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(random());
    BlockCleanupSignals blocked;
    if (::mkdir(path.c_str(), 0700) == 0) {
      ArmCleanup(path, path + "/" + fileName);
      return TempDir(path, fileName);
    }
    if (errno != EEXIST || attempt >= 10000) return Fail("mkdir " + path + ": " + SystemReason(errno));
  }
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), fileName_(std::move(other.fileName_)) {
  other.path_.clear();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  BlockCleanupSignals blocked;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  DisarmCleanup();
}

}  // namespace yorlix::deploy
