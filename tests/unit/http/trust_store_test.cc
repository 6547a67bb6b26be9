/*
 * Checks that the certificate bundle is read from the last SSL_CERT_FILE entry when the
 * environment holds two.
 */
#include "http/trust_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "replaced_environment.h"
#include "sys/environment.h"

namespace yorlix::http {
namespace {

namespace fs = std::filesystem;

// A name given twice reads as its last entry, the one a child would see.
TEST(TrustStore, DuplicatedCertificateFileResolvesToTheLastEntry) {
  std::string pattern = (fs::temp_directory_path() / "trust-store-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "first.pem") << "FIRST BUNDLE\n";
  std::ofstream(dir / "last.pem") << "LAST BUNDLE\n";
  // An empty directory, so that SSL_CERT_DIR contributes no certificates to the result.
  const fs::path empty = dir / "no-certificates";
  fs::create_directory(empty);

  std::optional<std::string> pem;
  {
    const testing_support::ReplacedEnvironment environment({
        "SSL_CERT_FILE=" + (dir / "first.pem").string(), "SSL_CERT_DIR=" + empty.string(),
        "SSL_CERT_FILE=" + (dir / "last.pem").string()});
    pem = TrustedCertificatesFromEnvironment(sys::GetEnv);
  }
  // Cleans up before the assertions, since a failing ASSERT returns at once.
  fs::remove_all(dir);
  ASSERT_TRUE(pem.has_value());
  // The file ends in one newline; the second is added in reading.
  EXPECT_EQ(*pem, "LAST BUNDLE\n\n");
}

}  // namespace
}  // namespace yorlix::http
