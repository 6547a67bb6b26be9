/*
 * Collects PEM text from the places the two environment variables name, with built-in paths
 * standing in for whichever one is unset. At most one bundle file is used, the first that can be
 * read, and then the files of each directory are added. Unreadable places are skipped silently.
 */
#include "http/trust_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace yorlix::http {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::string_view kSystemDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link to a regular file counts, while subdirectories do not. The error_code
  // overload turns a failed lookup into false instead of an exception.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A link to another entry of the same directory would only repeat it.
bool LinksWithinDirectory(const fs::directory_entry& entry, const fs::path& directory) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return false;
  const fs::path target = fs::read_symlink(entry.path(), ec);
  if (ec) return false;
  // A relative target starts at the directory: in "/etc/ssl/certs", a link to "ca.pem" is skipped,
  // while one to "../other/ca.pem" is kept. The comparison is on path text alone.
  const fs::path resolved = target.is_absolute() ? target : directory / target;
  return resolved.parent_path().lexically_normal() == directory.lexically_normal();
}

void AppendDirectory(const fs::path& directory, std::string& pem) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!LinksWithinDirectory(*it, directory)) entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    if (auto text = ReadWholeFile(entry.path())) {
      pem += *text;
      // Keeps the end marker of one file and the begin marker of the next on separate lines when a
      // file lacks a final newline.
      pem += '\n';
    }
  }
}

}  // namespace

std::optional<std::string> TrustedCertificatesFromEnvironment(const EnvironmentLookup& lookup) {
  const std::string certFile = lookup("SSL_CERT_FILE");
  const std::string certDir = lookup("SSL_CERT_DIR");
  const bool fileSet = !certFile.empty();
  const bool dirSet = !certDir.empty();
  if (!fileSet && !dirSet) return std::nullopt;

  std::string pem;
  std::vector<std::string> files;
  if (fileSet) {
    files.emplace_back(certFile);
  } else {
    files.assign(std::begin(kSystemBundleFiles), std::end(kSystemBundleFiles));
  }
  for (const auto& file : files) {
    if (auto text = ReadWholeFile(file)) {
      pem += *text;
      pem += '\n';
      break;
    }
  }
  std::vector<std::string> directories;
  if (dirSet) {
    for (const std::string_view part : base::Split(certDir, ':')) directories.emplace_back(part);
  } else {
    directories.assign(std::begin(kSystemDirectories), std::end(kSystemDirectories));
  }
  for (const auto& directory : directories) AppendDirectory(directory, pem);
  // May be empty when nothing could be read. That still differs from std::nullopt: an override was
  // set, and it supplied no certificates.
  return pem;
}

}  // namespace yorlix::http
