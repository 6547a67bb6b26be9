#include "sys/private_dir_name.h"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace yorlix::sys::private_dir_name {
namespace {

unsigned gFlagsSeen = 0;

ssize_t GivesFortyTwo(void* buffer, std::size_t length, unsigned flags) {
  gFlagsSeen = flags;
  const std::uint32_t number = 42;
  std::memcpy(buffer, &number, std::min(length, sizeof number));
  return static_cast<ssize_t>(std::min(length, sizeof number));
}

ssize_t NotReadyYet(void*, std::size_t, unsigned flags) {
  gFlagsSeen = flags;
  errno = EAGAIN;
  return -1;
}

ssize_t GivesOneByte(void* buffer, std::size_t, unsigned flags) {
  gFlagsSeen = flags;
  std::memset(buffer, 7, 1);
  return 1;
}

// The number comes from the random source, which is never asked to block;
// when it fails or falls short, the attempts still get names of their own.
TEST(PrivateDirNameNumber, RandomWithoutBlockingElseDistinctPerAttempt) {
  EXPECT_EQ(Number(0, GivesFortyTwo), 42u);
  EXPECT_EQ(gFlagsSeen, static_cast<unsigned>(GRND_NONBLOCK));

  for (RandomSource failing : {NotReadyYet, GivesOneByte}) {
    gFlagsSeen = 0;
    std::set<std::uint32_t> numbers;
    for (int attempt = 0; attempt < 100; ++attempt) numbers.insert(Number(attempt, failing));
    EXPECT_EQ(gFlagsSeen, static_cast<unsigned>(GRND_NONBLOCK));
    EXPECT_EQ(numbers.size(), 100u);
  }
}

}  // namespace
}  // namespace yorlix::sys::private_dir_name
