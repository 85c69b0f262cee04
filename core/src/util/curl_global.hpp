#pragma once

namespace kinovel {
// libcurl's process-wide initialisation, done once before any handle exists.
// Returns false if it failed.
bool ensure_curl_global();
}  // namespace kinovel
