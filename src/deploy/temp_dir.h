#pragma once

#include <sys/random.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace yorlix::deploy {

// A fresh owner-only directory "<TMPDIR or /tmp>/<prefix><random number>",
// removed with its contents by Remove or when this object goes away. While
// it exists, an interrupt, termination, hang-up or broken console pipe
// removes it before the process ends with that signal, since it may hold
// secrets.
class TempDir {
 public:
  // `fileName` is the one file the directory will hold; the signal handler
  // can only use async-signal-safe calls, so it must know the name ahead.
  static base::Result<TempDir> Create(const std::string& prefix, const std::string& fileName);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();

  // Removes the directory with its contents now, rather than at the end of
  // the scope, and with it the removal on a signal; later calls do nothing.
  void Remove();

  const std::string& path() const { return path_; }
  std::string FilePath() const { return path_ + "/" + fileName_; }

 private:
  TempDir(std::string path, std::string fileName)
      : path_(std::move(path)), fileName_(std::move(fileName)) {}

  std::string path_;
  std::string fileName_;
};

// The number in the name of the directory's `attempt`th try: from `random`
// (getrandom, asked not to block: early at boot the pool may not be ready,
// and a deployment must not hang on it), or, when that gives less than a
// whole number, from the clock, our pid and the attempt, so that successive
// attempts still differ.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
std::uint32_t TempDirNameNumber(int attempt, RandomSource random = ::getrandom);

}  // namespace yorlix::deploy
