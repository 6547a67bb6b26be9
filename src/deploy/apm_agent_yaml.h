#pragma once

#include <string_view>

namespace yorlix::deploy {

// The agent's manifest template, compiled in from apm-agent.yaml.
extern const std::string_view kAPMAgentYAML;

}  // namespace yorlix::deploy
