#pragma once
// Which proxy a transfer went through, to name it when the transfer fails
// (libcurl's own description does not say that the host it could not reach
// was a proxy).

#include <string>

namespace kinovel {

// "scheme://host:port" of the proxy the environment gives `url` (libcurl's
// precedence: http_proxy or, for https, https_proxy/HTTPS_PROXY, then
// all_proxy/ALL_PROXY; HTTP_PROXY as the client also takes it), without
// credentials. Empty when there is none or no_proxy/NO_PROXY exempts the
// host by name or address (an address range is not matched).
std::string proxy_name_for(const std::string& url);

}  // namespace kinovel
