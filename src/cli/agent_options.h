#pragma once

#include "cli/flag_set.h"

namespace yorlix::cli {

// The program's eight options, declared in the order operators read them.
FlagSet AgentOptions();

}  // namespace yorlix::cli
