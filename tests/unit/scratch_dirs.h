#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace yorlix::testing_support {

// A fresh directory for small shell scripts, removed after each test.
class ScriptDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "script-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes an executable "#!/bin/sh" script `name` running `body`.
  std::string Script(const std::string& name, const std::string& body, int mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// A scratch tree that is also the working directory, so relative paths
// resolve inside it. "{root}" in a text stands for the tree's absolute path.
// A test may leave "{root}/locked" without permissions; it is opened again
// so the tree can be removed.
class WorkingTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "working-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    std::filesystem::current_path(previousDir_);
    std::error_code ignored;
    std::filesystem::permissions(root_ + "/locked", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_);
  }

  std::string Expand(std::string text) const {
    for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root_);
    return text;
  }

  // Creates a small kubeconfig file, or a directory when `path` ends in "/",
  // with its parents.
  void Create(const std::string& path) {
    std::filesystem::path full = Expand(path);
    if (path.ends_with("/")) {
      std::filesystem::create_directories(full);
      return;
    }
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << "apiVersion: v1\nkind: Config\n";
  }

  std::string root_;
  std::filesystem::path previousDir_;
};

}  // namespace yorlix::testing_support
