#include "network/tls_sessions.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace kinovel {
namespace {

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// libcurl's own new-session callback, which stores a session in its cache
// (and returns 1 when it kept the reference it was given). Every context
// libcurl makes carries the same one.
std::atomic<NewSessionCallback> g_libcurl_store{nullptr};

// Gives libcurl's cache a copy of `session`; the connection keeps the
// original to itself. Returns what OpenSSL expects of a new-session callback:
// 0, no reference to `session` was kept.
int store_copy(SSL* ssl, SSL_SESSION* session) {
  const NewSessionCallback libcurl_store = g_libcurl_store.load(std::memory_order_relaxed);
  if (!libcurl_store) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return libcurl_store(ssl, session);  // out of memory: as libcurl alone would
  if (!libcurl_store(ssl, copy)) SSL_SESSION_free(copy);
  return 0;
}

// A resumed connection runs on the cached session itself (libcurl hands it to
// the connection as it is), and a TLS 1.2 server issues no new one: the cache
// gets a copy in its place before anything can happen to the connection.
void after_handshake(const SSL* ssl, int where, int /*ret*/) {
  if (!(where & SSL_CB_HANDSHAKE_DONE) || !SSL_session_reused(ssl)) return;
  if (SSL_SESSION* in_use = SSL_get_session(ssl)) store_copy(const_cast<SSL*>(ssl), in_use);
}

CURLcode on_new_tls_context(CURL* /*easy*/, void* context, void* /*user*/) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  // None when the session cache is off (CURLOPT_SSL_SESSIONID_CACHE 0).
  const NewSessionCallback libcurl_store = SSL_CTX_sess_get_new_cb(ctx);
  if (!libcurl_store || libcurl_store == &store_copy) return CURLE_OK;
  g_libcurl_store.store(libcurl_store, std::memory_order_relaxed);
  SSL_CTX_sess_set_new_cb(ctx, &store_copy);
  SSL_CTX_set_info_callback(ctx, &after_handshake);
  return CURLE_OK;
}

bool runs_on_linked_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->ssl_version) return false;
  // OpenSSL names itself "OpenSSL 3.0.19 27 Jan 2026", libcurl its back end
  // "OpenSSL/3.0.19", possibly followed by the other back ends of a
  // multi-TLS build (one in parentheses is not the one in use).
  const std::string linked = OpenSSL_version(OPENSSL_VERSION);
  const std::size_t name_end = linked.find(' ');
  if (name_end == std::string::npos) return false;
  std::string expected = linked.substr(0, linked.find(' ', name_end + 1));
  expected[name_end] = '/';
  const char* text = info->ssl_version;
  return std::strncmp(text, expected.c_str(), expected.size()) == 0 &&
         (text[expected.size()] == '\0' || text[expected.size()] == ' ');
}

}  // namespace

bool tls_sessions_supported() {
  static const bool supported = runs_on_linked_openssl();
  return supported;
}

void keep_tls_sessions(CURL* easy) {
  if (!tls_sessions_supported()) return;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_new_tls_context);
}

}  // namespace kinovel
