/*
 * Tests choose_ca_file, which picks the CA file TLS verifies from, given the SSL_CERT_FILE value,
 * a built-in path and a function saying whether a path exists. g_present stands in for the file
 * system and present reads it. An empty result means the built-in path is kept.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "network/ca_bundle.hpp"

namespace kinovel {
namespace {

// The paths the fake file system holds.
std::set<std::string> g_present;
// The existence check handed to choose_ca_file; it only looks paths up in g_present.
bool present(const char* path) { return g_present.count(path) > 0; }

struct Case {
  const char* name;
  const char* ssl_cert_file;
  const char* builtin;
  std::set<std::string> files;
  std::string expected;
};

TEST(CaBundle, ChoosesTheFileTlsVerifiesFrom) {
  // A nonempty SSL_CERT_FILE is returned even though absent from files; otherwise a present
  // built-in gives "", then system paths are tried, and the ca-bundle.crt path comes before
  // cert.pem.
  const Case cases[] = {
      {"built-in present: kept", nullptr, "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}, ""},
      {"built-in missing: the system's own", nullptr, "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}, "/etc/pki/tls/certs/ca-bundle.crt"},
      {"no built-in at all", nullptr, nullptr, {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"SSL_CERT_FILE wins", "/opt/corp/ca.pem", "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/ssl/certs/ca-certificates.crt"}, "/opt/corp/ca.pem"},
      {"empty SSL_CERT_FILE is unset", "", "/missing.crt", {"/etc/ssl/ca-bundle.pem"},
       "/etc/ssl/ca-bundle.pem"},
      {"nothing anywhere: the built-in one", nullptr, "/missing.crt", {}, ""},
  };
  for (const auto& c : cases) {
    // Replaced for each case so no file from an earlier case stays present.
    g_present = c.files;
    EXPECT_EQ(choose_ca_file(c.ssl_cert_file, c.builtin, &present), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kinovel
