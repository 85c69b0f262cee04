#include "network/url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "util/curl_global.hpp"

namespace kinovel {

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string build_path_from(std::string_view pattern, const std::string_view* values, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 48);
  const std::string_view* next = values;
  const std::string_view* end = values + count;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next != end) {
      out += encode_path_segment(*next++);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::string rewrite_trials_path(std::string_view path) {
  static constexpr std::string_view kFrom = "/trials";
  static constexpr std::string_view kTo = "/activities";
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = path.find(kFrom, pos);
    if (hit == std::string_view::npos) break;
    out.append(path.substr(pos, hit - pos));
    out.append(kTo);
    pos = hit + kFrom.size();
  }
  out.append(path.substr(pos));
  return out;
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

CurlString url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK) return nullptr;
  return CurlString(value);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string url_origin(const std::string& url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  const std::string s = lower(scheme.get());
  if (s != "http" && s != "https") return {};
  return s + "://" + lower(host.get()) + ":" + port.get();
}

bool is_plain_path_on(std::string_view base, std::string_view url) {
  if (base.empty() || url.size() <= base.size() || url.substr(0, base.size()) != base ||
      url[base.size()] != '/')
    return false;
  // Unreserved characters, sub-delimiters, '%', ':', '@', '/' and '?': no
  // '#', space, control, backslash or non-ASCII byte that could read otherwise.
  for (unsigned char c : url.substr(base.size())) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace kinovel
