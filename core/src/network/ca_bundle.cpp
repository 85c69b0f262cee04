/*
 * Picks the CA bundle file that libcurl verifies TLS peers with. apply_ca_file works out the
 * choice once per process and sets it on each handle it is given. The choice draws on
 * SSL_CERT_FILE, the built-in path read from a short-lived easy handle, and a list of usual system
 * locations. An empty result keeps libcurl's default.
 */
#include "network/ca_bundle.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kinovel {
namespace {

constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (extracted)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};

bool is_readable(const char* path) { return ::access(path, R_OK) == 0; }

std::string builtin_ca_file() {
  // A short-lived handle reports libcurl's compiled-in CA path. The result is empty when no handle
  // can be made or no path is set.
  CURL* probe = curl_easy_init();
  if (!probe) return {};
  char* path = nullptr;
  std::string result;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) result = path;
  curl_easy_cleanup(probe);
  return result;
}

}  // namespace

std::string choose_ca_file(const char* ssl_cert_file, const char* builtin,
                           bool (*readable)(const char* path)) {
  // A set, non-empty variable wins even when its file cannot be read.
  if (ssl_cert_file && *ssl_cert_file) return ssl_cert_file;
  // Empty here means the readable built-in file is kept.
  if (builtin && *builtin && readable(builtin)) return {};
  for (const char* bundle : kSystemBundles) {
    if (readable(bundle)) return bundle;
  }
  return {};  // nothing better than the built-in one
}

void apply_ca_file(CURL* easy) {
  // This is a function-local static, so it is computed on the first call only. Later changes to
  // SSL_CERT_FILE are not seen.
  static const std::string file =
      choose_ca_file(std::getenv("SSL_CERT_FILE"), builtin_ca_file().c_str(), &is_readable);
  if (!file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
}

}  // namespace kinovel
