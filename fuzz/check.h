#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken property is a finding like a crash: say which one, then abort so
// libFuzzer keeps the input that caused it.
inline void Require(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
  std::abort();
}
