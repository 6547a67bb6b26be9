#pragma once

#include <string>
#include <vector>

extern char** environ;

namespace yorlix::testing_support {

// Replaces the process environment with `entries` for the object's lifetime.
// The entries may name a variable twice, as a parent that calls execve
// directly can pass, which setenv can never produce.
class ReplacedEnvironment {
 public:
  explicit ReplacedEnvironment(std::vector<std::string> entries)
      : entries_(std::move(entries)), previous_(environ) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ~ReplacedEnvironment() { environ = previous_; }
  ReplacedEnvironment(const ReplacedEnvironment&) = delete;
  ReplacedEnvironment& operator=(const ReplacedEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** previous_;
};

}  // namespace yorlix::testing_support
