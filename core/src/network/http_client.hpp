#pragma once
// The process-wide HTTP client: libcurl's global state plus one share handle
// (connection pool, DNS cache, TLS sessions) used by every service object's
// transfers, and the settings every transfer starts from.

#include <curl/curl.h>

#include "network/core_error.hpp"

namespace kinovel {

// Creates the shared client on first use; CoreError "Failed to create HTTP
// client" when libcurl cannot be initialised.
CoreResult<void> ensure_http_client();

// Applies the client-wide settings to a fresh easy handle (share handle,
// protocols, HTTP/2, TLS verification, pooling, proxies for `url`).
void apply_client_settings(CURL* easy, const char* url);

inline constexpr long kMaxRedirects = 10;
inline constexpr long kIdleConnectionSeconds = 90;

}  // namespace kinovel
