#pragma once

#include <string_view>

namespace yorlix::embedded {

// The agent's manifest template, compiled in from apm-agent.yaml.
extern const std::string_view APMAgentYAML;

}  // namespace yorlix::embedded
