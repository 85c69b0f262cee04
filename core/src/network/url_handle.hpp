#pragma once
// A pooled easy handle's URL, kept parsed between its transfers and handed to
// libcurl as CURLOPT_CURLU. Given the URL as text, libcurl parses all of it
// again for every transfer, a measurable share of a small API call. A URL on
// the origin of the handle's last one only has its path and query replaced;
// anything else is parsed in full, with the flags libcurl itself would use.

#include <string>

#include <curl/curl.h>

namespace kinovel {

class UrlHandle {
 public:
  UrlHandle() = default;
  UrlHandle(UrlHandle&& other) noexcept;
  UrlHandle& operator=(UrlHandle&& other) noexcept;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle();

  // `url` in parsed form, valid until the next call; null when libcurl does
  // not take it as a URL or memory runs out (the caller then gives libcurl
  // the text, so that the transfer fails with libcurl's own error).
  CURLU* point_at(const std::string& url) noexcept;

 private:
  bool replace_path_and_query(const std::string& url) noexcept;
  void forget() noexcept;

  CURLU* parsed_ = nullptr;
  std::string text_;    // the URL `parsed_` holds; empty when it holds none
  std::size_t origin_length_ = 0;  // of text_'s "scheme://authority"; 0 when it has none
};

}  // namespace kinovel
