#pragma once
// The HTTP client: libcurl's global state plus, per thread, one share handle
// (connection pool, DNS cache, TLS sessions) used by every service object's
// transfers on that thread, and the settings every transfer starts from.

#include <curl/curl.h>

#include <string>

#include "util/core_error.hpp"
#include "network/url_handle.hpp"

namespace kinovel {

// Creates the calling thread's client on first use (and afresh in a forked
// child); CoreError "Failed to create HTTP client" when libcurl cannot be
// initialised.
CoreResult<void> ensure_http_client();

// Applies the client-wide settings to a fresh easy handle, once in its life
// (the thread's share handle, protocols, HTTP version, TLS verification and
// sessions, pooling, TCP keep-alive). Call ensure_http_client() first on the same thread.
void apply_client_settings(CURL* easy);

// Points a handle at `url`, through its parsed form in `parsed` where libcurl
// takes the URL.
void apply_url(CURL* easy, UrlHandle& parsed, const std::string& url);

// The proxy to set for `url` that libcurl would not take from the
// environment itself (HTTP_PROXY, upper case), or null. Read per request: the
// environment may change between calls.
const char* proxy_to_set(const std::string& url);

// The HTTP version asked for. Service calls: HTTP/2 where the server offers
// it, so one connection per thread carries them all. Downloads into bytes
// (media, archives): HTTP/1.1, one connection each when several run at once,
// which moved eight concurrent 64 MiB files over TLS faster, and with less
// CPU, than HTTP/2 streams sharing one connection.
inline constexpr long kCallHttpVersion = CURL_HTTP_VERSION_2TLS;
inline constexpr long kDownloadHttpVersion = CURL_HTTP_VERSION_1_1;

inline constexpr long kMaxRedirects = 10;
inline constexpr long kIdleConnectionSeconds = 90;
inline constexpr long kKeepAliveIdleSeconds = 60;
inline constexpr long kKeepAliveIntervalSeconds = 15;

}  // namespace kinovel
