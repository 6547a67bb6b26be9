// The random part of a private directory's name. Only private_dir.cpp and
// its unit test include this: the random source is a seam for the test,
// not something the rest of the program chooses.
#pragma once

#include <sys/random.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace yorlix::sys::private_dir_name {

// The number in the name of the directory's `attempt`th try: from `random`
// (getrandom, asked not to block: early at boot the pool may not be ready,
// and a deployment must not hang on it), or, when that gives less than a
// whole number, from the clock, our pid and the attempt, so that successive
// attempts still differ.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
std::uint32_t Number(int attempt, RandomSource random = ::getrandom);

}  // namespace yorlix::sys::private_dir_name
