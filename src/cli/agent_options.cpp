/*
 * Builds a new FlagSet on each call, with seven string flags and one boolean. Nothing here reads
 * arguments or ties flags together, such as the key's ID to its secret.
 */
#include "cli/agent_options.h"

namespace yorlix::cli {

FlagSet AgentOptions() {
  FlagSet flags;
  flags.String("gateway", "Gateway IP address");
  flags.String("ou", "Organizational Unit (UUID)");
  flags.String("cluster-name", "Kubernetes cluster name (optional, auto-detected)");
  flags.String("kubeconfig", "Path to kubeconfig file (optional, auto-detected)");
  flags.String("token", "Gateway JWT token for OIDC authentication (from Keycloak)");
  flags.String("api-key-id", "API key client ID (exchanges for gateway token automatically)");
  flags.String("api-key-secret", "API key client secret");
  flags.Bool("version", "Show version");
  return flags;
}

}  // namespace yorlix::cli
