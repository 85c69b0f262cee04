#include "network/failure_detail.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <simdjson.h>

#include "network/curl_url_parts.hpp"
#include "network/url.hpp"
#include "util/curl_global.hpp"

namespace kinovel {
namespace {

// Error answers are short; a longer body is not parsed as JSON, only its
// beginning kept as text.
constexpr std::size_t kMaxParsedBody = 64 * 1024;
constexpr std::string_view kRedacted = "[redacted]";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first `limit` characters of UTF-8 text (a character is never cut).
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && characters++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string kept(std::string_view text) {
  return std::string(first_characters(trimmed(text), kMaxDetailCharacters));
}

// NUL aside, any valid UTF-8 is taken as text.
bool is_text(std::string_view body) {
  return body.find('\0') == std::string_view::npos && simdjson::validate_utf8(body.data(), body.size());
}

std::optional<std::string> json_detail(std::string_view body) {
  // simdjson checks the text is UTF-8 as it parses.
  if (body.size() > kMaxParsedBody) return std::nullopt;
  const std::string_view text = trimmed(body);
  if (text.empty() || text.front() != '{') return std::nullopt;
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::object object;
  if (parser.parse(padded).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  for (const char* key : {"detail", "message", "error"}) {
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) continue;
    std::string_view string;
    if (value.get_string().get(string) == simdjson::SUCCESS) return kept(string);
    return kept(simdjson::minify(value));
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

// The raw query of `url`, and each of its values raw and decoded: what a
// detail must not repeat. Values shorter than 4 characters are left (a "1"
// would blank every digit of the text and hides nothing).
std::vector<std::string> query_secrets(const std::string& url) {
  std::vector<std::string> secrets;
  ensure_curl_global();
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return secrets;
  const CurlString query = url_part(u.get(), CURLUPART_QUERY);
  if (!query) return secrets;
  const std::string raw(query.get());
  secrets.push_back(raw);
  std::size_t start = 0;
  while (start <= raw.size()) {
    const std::size_t end = std::min(raw.find('&', start), raw.size());
    const std::string_view pair(raw.data() + start, end - start);
    const std::size_t equals = pair.find('=');
    const std::string_view value = equals == std::string_view::npos ? pair : pair.substr(equals + 1);
    if (value.size() >= 4) {
      secrets.emplace_back(value);
      int length = 0;
      if (char* decoded = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &length)) {
        if (length >= 4) secrets.emplace_back(decoded, static_cast<std::size_t>(length));
        curl_free(decoded);
      }
    }
    start = end + 1;
  }
  // Longest first: a value inside the whole query is replaced with it.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// The part of a body worth looking at, ending on a character boundary.
std::string_view examined_part(std::string_view body) {
  if (body.size() <= kMaxParsedBody) return body;
  std::size_t end = kMaxParsedBody;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

}  // namespace

std::string answer_detail(std::string_view body) {
  if (auto from_json = json_detail(body)) return std::move(*from_json);
  const std::string_view part = examined_part(body);
  if (trimmed(part).empty() || !is_text(part)) return {};
  return kept(part);
}

std::string without_credentials(std::string text, const HttpRequest& request, const std::string& url) {
  if (text.empty()) return text;
  if (request.api_key) replace_all(text, *request.api_key);
  for (const std::string* candidate : {&request.url, &url}) {
    if (candidate->find('?') == std::string::npos) continue;
    if (candidate == &request.url && request.url_on_key_origin) continue;
    if (url_origin(*candidate) == request.key_origin && !request.key_origin.empty()) continue;
    for (const std::string& secret : query_secrets(*candidate)) replace_all(text, secret);
  }
  return text;
}

std::string single_line(std::string_view detail) {
  std::string line(detail);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace kinovel
