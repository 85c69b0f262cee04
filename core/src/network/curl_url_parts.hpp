#pragma once
// libcurl's URL API with its memory owned: a parsed URL handle, the strings
// libcurl hands out, and a URL part read into one of them.

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace kinovel {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* s) const noexcept { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The part, or null when the URL has none (or libcurl refuses it).
inline CurlString url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK) {
    curl_free(value);
    return nullptr;
  }
  return CurlString(value);
}

// ASCII lower case: schemes and host names, whatever the process's locale.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kinovel
