#pragma once
// URL helpers: percent-encoding of values that operations insert into paths
// and query strings, the service's path rewrite, and origins.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace kinovel {

// Every byte but ASCII letters, digits and "-._~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view value);

// A value placed in a query string ("?name=" + encode_query_value(v)).
inline std::string encode_query_value(std::string_view v) { return percent_encode(v); }
// A value placed in a path as exactly one segment: "a/b" becomes "a%2Fb", and
// "." or ".." become "%2E" or "%2E%2E" (as dot-segments they would move the
// request to another path).
std::string encode_path_segment(std::string_view v);

// Fills each "{}" of `pattern` with the next value, encoded as one path segment.
//   build_path("/sessions/{}/", id) == "/sessions/abc/"
std::string build_path_from(std::string_view pattern, const std::string_view* values, std::size_t count);
template <class... Values>
std::string build_path(std::string_view pattern, const Values&... values) {
  const std::string_view list[] = {std::string_view(values)..., std::string_view()};
  return build_path_from(pattern, list, sizeof...(Values));
}

// The service names activities "trials" in some routes; every "/trials" in a
// path is sent as "/activities" (plain left-to-right replacement).
std::string rewrite_trials_path(std::string_view path);

// "scheme://host:port" with scheme and host lower-cased and the scheme's
// default port filled in; empty when the URL does not parse or its scheme is
// not http or https (the only ones ever fetched).
std::string url_origin(const std::string& url);

// Whether `url` is `base` followed by a path (and query) of plain URL
// characters only: such a URL has base's origin and parses wherever base
// does, so its origin need not be worked out again.
bool is_plain_path_on(std::string_view base, std::string_view url);

}  // namespace kinovel
