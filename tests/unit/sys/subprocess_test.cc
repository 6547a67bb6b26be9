#include "sys/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace yorlix::sys {

using base::Status;

namespace {

TEST(ExitStatusToError, ReportsCoreDumps) {
  // A wait status as the kernel reports SIGSEGV with a core (0x80 bit).
  Status status = ExitStatusToError(SIGSEGV | 0x80);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(ExitStatusToError(64 | 0x80 /* not a real signal number */).error().message(),
            "signal: signal 64 (core dumped)");
}

}  // namespace
}  // namespace yorlix::sys
