#include "sys/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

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

// Names as shells print them; real-time signals have none of their own.
TEST(ExitStatusToError, NamesSignalsAsShellsDo) {
  struct Case {
    int signal;
    const char* message;
  };
  const Case cases[] = {
      {SIGHUP, "signal: hangup"},
      {SIGTRAP, "signal: trace/breakpoint trap"},
      {SIGABRT, "signal: aborted"},
      {SIGPIPE, "signal: broken pipe"},
      {SIGSTKFLT, "signal: stack fault"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGIO, "signal: I/O possible"},
      {SIGSYS, "signal: bad system call"},
      {SIGRTMIN, nullptr},
  };
  for (const auto& c : cases) {
    const std::string expected = c.message ? c.message : "signal: signal " + std::to_string(c.signal);
    EXPECT_EQ(ExitStatusToError(c.signal).error().message(), expected) << c.signal;
  }
}

}  // namespace
}  // namespace yorlix::sys
