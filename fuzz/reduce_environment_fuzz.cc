// ReduceEnvironment against a plain definition: an entry stays when no later
// entry has the same name (the text before the first "=", or the whole entry
// without one), and the kept entries keep their order. NUL separates the
// entries of an input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "sys/environment.h"

namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> ReferenceReduce(const std::vector<std::string>& entries) {
  std::map<std::string_view, size_t> lastIndex;
  for (size_t i = 0; i < entries.size(); ++i) lastIndex[NameOf(entries[i])] = i;
  std::vector<std::string> kept;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (lastIndex[NameOf(entries[i])] == i) kept.push_back(entries[i]);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  if (!text.empty()) {
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string_view::npos; start = nul + 1) {
      entries.emplace_back(text.substr(start, nul - start));
    }
    entries.emplace_back(text.substr(start));
  }
  Require(yorlix::sys::ReduceEnvironment(entries) == ReferenceReduce(entries),
          "ReduceEnvironment matches the reference");
  return 0;
}
