#pragma once
// The detail a failed request carries beside its fixed message: what the
// server answered about the error, or libcurl's description of a transport
// failure. Whatever the text, it never holds the API key or the query of a
// URL off the key's origin (a signed URL's query works as a credential).

#include <cstddef>
#include <string>
#include <string_view>

#include "network/http_exchange.hpp"

namespace kinovel {

// The longest detail kept, in characters.
inline constexpr std::size_t kMaxDetailCharacters = 500;

// An error answer's own words: a JSON object's "detail", "message" or
// "error" (the first present; a string as it is, another value as compact
// JSON), else the body as text. Trimmed and cut to kMaxDetailCharacters;
// empty for an empty body or one that is not UTF-8 text.
std::string answer_detail(std::string_view body);

// `text` with every occurrence of the request's API key, and of the query of
// a URL off its key origin (whole, and each parameter's value), replaced.
std::string without_credentials(std::string text, const HttpRequest& request, const std::string& url);

// A detail as one log line: control characters become spaces.
std::string single_line(std::string_view detail);

}  // namespace kinovel
