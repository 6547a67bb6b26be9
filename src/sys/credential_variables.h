// Credentials an operator may hand over in the environment rather than on the
// command line, where every local user can read them. They are meant for us
// alone: the front end reads them, and no child's environment carries them.
//
// The names live here because the environment is this folder's concern and
// both of their users reach it: cli, which reads them, and kube, which builds
// every child's environment.
#pragma once

#include <array>
#include <string_view>

namespace yorlix::sys {

inline constexpr char kGatewayTokenVariable[] = "YORLIX_GATEWAY_TOKEN";
inline constexpr char kApiKeyIDVariable[] = "YORLIX_API_KEY_ID";
inline constexpr char kApiKeySecretVariable[] = "YORLIX_API_KEY_SECRET";
inline constexpr std::array<std::string_view, 3> kCredentialVariables = {
    kGatewayTokenVariable, kApiKeyIDVariable, kApiKeySecretVariable};

}  // namespace yorlix::sys
