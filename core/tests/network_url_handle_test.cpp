#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/url_handle.hpp"

namespace kinovel {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What libcurl makes of the text on its own: the URL it will request, or ""
// when it refuses it.
std::string parsed_alone(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> fresh(curl_url());
  if (curl_url_set(fresh.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  if (curl_url_get(fresh.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return "";
  std::string result = text;
  curl_free(text);
  return result;
}

std::string held(CURLU* u) {
  if (u == nullptr) return "";
  char* text = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &text, 0) != CURLUE_OK) return "<no url>";
  std::string result = text;
  curl_free(text);
  return result;
}

// One handle pointed at each URL in turn must always hold what libcurl makes
// of that URL alone, whether only the path and query were replaced or the
// whole URL was parsed again.
TEST(UrlHandle, EachUrlReadsAsLibcurlWouldParseItAlone) {
  const std::vector<std::vector<std::string>> sequences = {
      {"http://127.0.0.1:8080/api/v2/sessions/a/", "http://127.0.0.1:8080/api/v2/sessions/b/",
       "http://127.0.0.1:8080/api/v2/sessions/b/", "http://127.0.0.1:8080/api/v2/sessions/?page=2&x=%2F",
       "http://127.0.0.1:8080/api/v2/sessions/", "http://127.0.0.1:8080/api/v2/x?"},
      // Another port, host, scheme or user: parsed in full.
      {"http://h:80/a?q=1", "http://h:81/a", "https://h:81/b?z", "http://u@h:81/c", "http://h/d"},
      // Dot segments are removed by a full parse; encoded dots are not dots.
      {"http://h/a/", "http://h/a/../b", "http://h/a/./c/.", "http://h/a/%2E%2E/d", "http://h/.well-known/e",
       "http://h/a?x=../y"},
      // Spaces, fragments, controls and non-ASCII bytes are left to the full parse.
      {"http://h/a", "http://h/a b", "http://h/c#frag", "http://h/d\x01", "http://h/\xc3\xa9", "http://h/e"},
      // A fragment held from the URL before does not stay on the next one.
      {"http://h/a?q#frag", "http://h/b", "http://h/c?r#f2", "http://h/c?r"},
      // Not absolute: libcurl guesses the scheme instead of resolving it
      // against the URL before.
      {"http://h/a/b", "other/path", "/rooted", "http://h/ok"},
      // Refused, then a good one on the same handle.
      {"http://h/a", "http://[::1/x", "", "http://h/b", "http://h:99999/c", "http://h/d"},
  };
  for (const auto& sequence : sequences) {
    UrlHandle handle;
    for (const std::string& url : sequence) {
      SCOPED_TRACE(url);
      EXPECT_EQ(held(handle.point_at(url)), parsed_alone(url));
    }
  }
}

TEST(UrlHandle, KeepsItsUrlWhenMoved) {
  UrlHandle first;
  ASSERT_NE(first.point_at("http://h/a?q"), nullptr);
  UrlHandle second(std::move(first));
  EXPECT_EQ(held(second.point_at("http://h/b")), "http://h/b");
  first = std::move(second);
  EXPECT_EQ(held(first.point_at("http://h/a?q")), "http://h/a?q");
  EXPECT_EQ(held(second.point_at("http://g/c")), "http://g/c");
}

}  // namespace
}  // namespace kinovel
