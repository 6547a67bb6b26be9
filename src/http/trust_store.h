#pragma once

#include <optional>
#include <string>

#include "http/environment_lookup.h"

namespace yorlix::http {

// The certificates to trust when SSL_CERT_FILE or SSL_CERT_DIR overrides the
// system's store, as one PEM text; std::nullopt when neither is set and
// libcurl's own system bundle applies.
//
// SSL_CERT_FILE replaces the system bundle file and SSL_CERT_DIR (a colon-
// separated list) the system certificate directories. Every file in those
// directories is read, not only OpenSSL's hash-named links, so a directory
// holding plain "ca.pem" files works as well.
std::optional<std::string> TrustedCertificatesFromEnvironment(const EnvironmentLookup& lookup);

}  // namespace yorlix::http
