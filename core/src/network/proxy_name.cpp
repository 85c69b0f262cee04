/*
 * Works out which proxy the environment gives a URL and names it for an error message.
 * proxy_name_for parses the URL with libcurl and picks the proxy variable by scheme. It checks the
 * host against the no_proxy list with exempt, then hands the chosen setting to display_name.
 * display_name rebuilds the name from scheme, host and port only, so credentials in the setting
 * never reach it.
 */
#include "network/proxy_name.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "network/curl_url_parts.hpp"
#include "util/curl_global.hpp"

namespace kinovel {
namespace {

// An empty variable counts as unset, so an empty http_proxy lets HTTP_PROXY be consulted.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool exempt(std::string host, std::string_view list) {
  host = ascii_lower(host);
  // An IPv6 literal such as "[::1]" loses its brackets so that it can match a bare "::1" entry.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A leading dot is dropped, so ".corp.test" and "corp.test" both cover the domain itself and
    // its subdomains.
    if (entry.front() == '.') entry.remove_prefix(1);
    const std::string name = ascii_lower(entry);
    if (host == name) return true;
    // Suffix match on a label boundary: host "api.corp.test" matches entry "corp.test", but
    // "apicorp.test" does not, because the character before the suffix must be a dot.
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// "scheme://host:port" of a proxy setting, which may lack its scheme.
std::string display_name(const char* proxy) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "(unparsable proxy setting)";
  const CurlString scheme = url_part(u.get(), CURLUPART_SCHEME);
  const CurlString host = url_part(u.get(), CURLUPART_HOST);
  const CurlString port = url_part(u.get(), CURLUPART_PORT);
  const std::string_view scheme_name = scheme ? scheme.get() : "http";
  // libcurl's default proxy ports: 443 for an HTTPS proxy, else 1080.
  const std::string_view port_name = port ? port.get() : scheme_name == "https" ? "443" : "1080";
  std::string name;
  name.append(scheme_name).append("://").append(host ? host.get() : "").append(":").append(port_name);
  return name;
}

}  // namespace

std::string proxy_name_for(const std::string& url) {
  // libcurl's global setup has to be done before any curl_url handle is made.
  ensure_curl_global();
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const CurlString scheme = url_part(u.get(), CURLUPART_SCHEME);
  const CurlString host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return {};
  const bool https = ascii_lower(scheme.get()) == "https";
  const char* proxy = https ? environment("https_proxy") : environment("http_proxy");
  if (!proxy) proxy = https ? environment("HTTPS_PROXY") : environment("HTTP_PROXY");
  if (!proxy) proxy = environment("all_proxy");
  if (!proxy) proxy = environment("ALL_PROXY");
  if (!proxy) return {};
  const char* no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && exempt(host.get(), no_proxy)) return {};
  return display_name(proxy);
}

}  // namespace kinovel
