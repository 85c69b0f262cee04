#pragma once
// Where TLS peers are verified from. libcurl carries the CA bundle path of the
// system it was built on; a wheel that bundles libcurl may run on a system
// that keeps its bundle elsewhere (Fedora and RHEL: /etc/pki/...), where every
// HTTPS request would then fail verification.

#include <string>

#include <curl/curl.h>

namespace kinovel {

// The CA file to give libcurl, or empty to keep its built-in one:
// SSL_CERT_FILE when set (the variable OpenSSL itself reads); else, when the
// built-in file is missing, the first readable of the usual system bundles.
// `readable` tells whether a path can be read.
std::string choose_ca_file(const char* ssl_cert_file, const char* builtin,
                           bool (*readable)(const char* path));

// Sets CURLOPT_CAINFO on `easy` when choose_ca_file (worked out once per
// process) gives a file.
void apply_ca_file(CURL* easy);

}  // namespace kinovel
