#pragma once

#include <string_view>

namespace yorlix::sys::console {

// Each call reaches the stream with one write, never held in a buffer, so our
// lines interleave in order with those of the kubectl children that share the
// same streams.
void Out(std::string_view text);
void Err(std::string_view text);

// Out/Err followed by a line feed, written together.
void OutLine(std::string_view line);
void ErrLine(std::string_view line);

}  // namespace yorlix::sys::console
