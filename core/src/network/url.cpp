/*
 * Percent-encoding, path building, the trials-to-activities rewrite and origin checks, built on a
 * 256-entry table of byte classes computed at compile time. Encoding copies runs of unreserved
 * bytes whole and escapes each other byte; build_path_from sends every filled value through the
 * same dot-segment guard as encode_path_segment. url_origin parses with libcurl's URL API after
 * making sure libcurl's global setup has run, and is_plain_path_on uses the plain class to accept
 * a URL without parsing it.
 */
#include "network/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include <curl/curl.h>

#include "network/curl_url_parts.hpp"
#include "util/curl_global.hpp"

namespace kinovel {

namespace {

// Character classes, by byte: unreserved (kept as they are by the encoding)
// and plain (may stand in a path or query as it is).
constexpr unsigned char kUnreserved = 1;
// The two classes are bit flags, so a byte may carry both; every unreserved byte is also plain.
constexpr unsigned char kPlain = 2;

constexpr std::array<unsigned char, 256> make_char_classes() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // Unreserved characters, sub-delimiters, '%', ':', '@', '/' and '?': no
    // '#', space, control, backslash or non-ASCII byte that could read otherwise.
    bool plain = unreserved;
    // The plain list includes '%', so an already-escaped sequence counts as plain.
    for (char p : std::string_view("!$&'()*+,;=:@/?%")) plain = plain || c == static_cast<unsigned char>(p);
    classes[static_cast<std::size_t>(c)] = (unreserved ? kUnreserved : 0) | (plain ? kPlain : 0);
  }
  return classes;
}
constexpr std::array<unsigned char, 256> kCharClasses = make_char_classes();

bool has_class(unsigned char c, unsigned char cls) { return (kCharClasses[c] & cls) != 0; }

// Appends `value` percent-encoded; runs of unreserved bytes are copied whole.
void append_percent_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Trace for "a b": the run copies "a", the space (0x20) becomes "%20", i moves to 2, the run
  // copies "b" and reaches the end: "a%20b".
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t run = i;
    while (run < value.size() && has_class(static_cast<unsigned char>(value[run]), kUnreserved)) ++run;
    out.append(value.data() + i, run - i);
    if (run == value.size()) break;
    const auto c = static_cast<unsigned char>(value[run]);
    // High nibble then low nibble, e.g. '/' (0x2F) gives "%2F".
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
    out.append(escaped, 3);
    i = run + 1;
  }
}

void append_path_segment(std::string& out, std::string_view value) {
  if (value == "." || value == "..") {
    // Only an exact "." or ".." is escaped dot by dot; "..." or ".a" go through normal encoding,
    // where dots are unreserved and stay.
    for (std::size_t i = 0; i < value.size(); ++i) out.append("%2E");
    return;
  }
  append_percent_encoded(out, value);
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_path_segment(out, value);
  return out;
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_percent_encoded(out, value);
  return out;
}

std::string build_path_from(std::string_view pattern, const std::string_view* values, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 48);
  const std::string_view* next = values;
  const std::string_view* end = values + count;
  std::size_t copied = 0;
  // copied marks the start of pattern text not yet appended; ++i skips the '}'. Once the values
  // run out, any later "{}" stays literal, e.g. "/a/{}/{}/" with one value "x" gives "/a/x/{}/";
  // values beyond the placeholders are ignored.
  for (std::size_t i = 0; i + 1 < pattern.size() && next != end; ++i) {
    if (pattern[i] == '{' && pattern[i + 1] == '}') {
      out.append(pattern.data() + copied, i - copied);
      append_path_segment(out, *next++);
      copied = i + 2;
      ++i;
    }
  }
  out.append(pattern.substr(copied));
  return out;
}

std::string rewrite_trials_path(std::string_view path) {
  static constexpr std::string_view kFrom = "/trials";
  static constexpr std::string_view kTo = "/activities";
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t pos = 0;
  for (;;) {
    // Matches anywhere in the text, also inside a longer segment, e.g. "/trialsets" becomes
    // "/activitiesets".
    const std::size_t hit = path.find(kFrom, pos);
    if (hit == std::string_view::npos) break;
    out.append(path.substr(pos, hit - pos));
    out.append(kTo);
    pos = hit + kFrom.size();
  }
  out.append(path.substr(pos));
  return out;
}

std::string url_origin(const std::string& url) {
  ensure_curl_global();
  CurlUrl u(curl_url());
  // Any parse failure, or failure to allocate the handle, yields the empty string.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  const std::string s = ascii_lower(scheme.get());
  if (s != "http" && s != "https") return {};
  return s + "://" + ascii_lower(host.get()) + ":" + port.get();
}

bool is_plain_path_on(std::string_view base, std::string_view url) {
  if (base.empty() || url.size() <= base.size() || url.substr(0, base.size()) != base ||
      url[base.size()] != '/')
    return false;
  // Checks from that '/' to the end; a '#', space, backslash, control or non-ASCII byte makes the
  // answer false.
  return std::all_of(url.begin() + static_cast<std::ptrdiff_t>(base.size()), url.end(),
                     [](char c) { return has_class(static_cast<unsigned char>(c), kPlain); });
}

}  // namespace kinovel
