#include "network/url_handle.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kinovel {

namespace {

// What libcurl passes when it parses CURLOPT_URL itself (no user name rule or
// path-as-is option is set on our handles).
constexpr unsigned kParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// Bytes a full parse keeps exactly as they are in a path or query: RFC 3986's
// unreserved characters, sub-delimiters, ':', '@', '/' and (in the query) '?'.
// Anything else takes the full parse: spaces, controls, '#', non-ASCII, and
// '%', whose escapes a part set on its own comes back with in lower case.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) table[c] = true;
  return table;
}();

// Length of "scheme://authority" at the start of `url`; 0 when it does not
// start that way.
std::size_t origin_length(const std::string& url) noexcept {
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) return 0;
  for (std::size_t i = 0; i < separator; ++i) {
    const char c = url[i];
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) return 0;
  }
  const std::size_t end = url.find_first_of("/?#", separator + 3);
  return end == std::string::npos ? url.size() : end;
}

}  // namespace

UrlHandle::UrlHandle(UrlHandle&& other) noexcept
    : parsed_(std::exchange(other.parsed_, nullptr)),
      text_(std::move(other.text_)),
      origin_length_(std::exchange(other.origin_length_, 0)) {
  other.text_.clear();
}

UrlHandle& UrlHandle::operator=(UrlHandle&& other) noexcept {
  if (this != &other) {
    curl_url_cleanup(parsed_);
    parsed_ = std::exchange(other.parsed_, nullptr);
    text_ = std::move(other.text_);
    other.text_.clear();
    origin_length_ = std::exchange(other.origin_length_, 0);
  }
  return *this;
}

UrlHandle::~UrlHandle() { curl_url_cleanup(parsed_); }

void UrlHandle::forget() noexcept {
  text_.clear();
  origin_length_ = 0;
}

// Same origin, and a path and query a full parse would keep byte for byte:
// no dot segment for it to remove, no empty query, no fragment.
bool UrlHandle::replace_path_and_query(const std::string& url) noexcept {
  const std::size_t start = origin_length_;
  if (start == 0 || url.size() <= start || url[start] != '/' ||
      url.compare(0, start, text_, 0, start) != 0) {
    return false;
  }
  std::size_t query = std::string::npos;
  for (std::size_t i = start; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!kVerbatim[c]) return false;
    if (c == '?' && query == std::string::npos) {
      query = i;
    } else if (c == '.' && query == std::string::npos && url[i - 1] == '/') {
      return false;
    }
  }
  if (query + 1 == url.size()) return false;
  try {
    // Without a query the path runs to the end of the text: no copy needed.
    const char* path = url.c_str() + start;
    std::string path_before_query;
    if (query != std::string::npos) {
      path_before_query.assign(url, start, query - start);
      path = path_before_query.c_str();
    }
    if (curl_url_set(parsed_, CURLUPART_PATH, path, 0) != CURLUE_OK) return false;
    const char* query_text = query == std::string::npos ? nullptr : url.c_str() + query + 1;
    if (curl_url_set(parsed_, CURLUPART_QUERY, query_text, 0) != CURLUE_OK) return false;
    text_ = url;
  } catch (...) {
    return false;
  }
  return true;
}

CURLU* UrlHandle::point_at(const std::string& url) noexcept {
  if (parsed_ != nullptr && !text_.empty()) {
    if (url == text_) return parsed_;
    if (replace_path_and_query(url)) return parsed_;
  }
  forget();
  // Emptied first: given a URL that is not absolute, a handle that holds one
  // would resolve it against that one, where libcurl starts from nothing.
  if (parsed_ != nullptr) curl_url_set(parsed_, CURLUPART_URL, nullptr, 0);
  if (parsed_ == nullptr && (parsed_ = curl_url()) == nullptr) return nullptr;
  if (curl_url_set(parsed_, CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) return nullptr;
  try {
    text_ = url;
  } catch (...) {
    return nullptr;
  }
  // A fragment stays in the handle when only the path and query change, so a
  // URL with one is never the base of that.
  origin_length_ = url.find('#') == std::string::npos ? origin_length(url) : 0;
  return parsed_;
}

}  // namespace kinovel
