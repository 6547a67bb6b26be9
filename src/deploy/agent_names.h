// Where the agent lives in the cluster; the manifest template uses the same
// names.
#pragma once

namespace yorlix::deploy {

// The agent's fixed names in the cluster.
inline constexpr char kNamespace[] = "yorlix-collector-agent";
inline constexpr char kDeploymentName[] = "yox-apm-agent";
inline constexpr char kTokenSecretName[] = "yox-apm-agent-token";
inline constexpr char kConfigMapName[] = "yox-apm-agent-config";
inline constexpr char kServiceName[] = "yox-apm-agent";
// The label on the agent's pods, as a kubectl selector.
inline constexpr char kPodSelector[] = "app=yox-apm-agent";
inline constexpr char kAgentAddress[] = "yox-apm-agent.yorlix-collector-agent.svc.cluster.local";

}  // namespace yorlix::deploy
