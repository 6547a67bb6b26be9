// A directory of our own for files that hold secrets while a child reads
// them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace yorlix::sys {

// A fresh owner-only (0700) directory "<TMPDIR or /tmp>/<prefix><random
// number>", removed with its contents by Remove or when this object goes
// away. While it exists, an interrupt, termination, hang-up or broken
// console pipe removes it, and the files named at its creation, before the
// process ends with that signal.
class PrivateDir {
 public:
  // `fileNames` are the files the directory will hold: the signal handler
  // can only use async-signal-safe calls, so it must know their names
  // ahead, in buffers set aside for at most interrupts::kMaxCleanupFiles.
  static base::Result<PrivateDir> Create(const std::string& prefix, const std::vector<std::string>& fileNames);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir();

  // Removes the directory with its contents now, rather than at the end of
  // the scope, and with it the removal on a signal; later calls do nothing.
  void Remove();

  const std::string& path() const { return path_; }
  std::string FilePath(const std::string& fileName) const { return path_ + "/" + fileName; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace yorlix::sys
