// The floor of per-call overhead for bench_calls.py: a bare libcurl loop of
// sequential GETs through one reused easy handle (so one kept-alive
// connection), the API key header on each, every body read into a
// std::string. Nothing is parsed.
//
// Usage: floor_libcurl URL API_KEY CALLS [WARMUP]
// Prints one JSON line: {"seconds": S, "calls": N, "bytes": B}, where S covers
// the CALLS timed requests only.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Loop {
  CURL* easy = nullptr;
  std::string body;
  size_t bytes = 0;

  bool fetch() {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bytes += body.size();
    return status == 200;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL API_KEY CALLS [WARMUP]\n", argv[0]);
    return 2;
  }
  const long calls = std::atol(argv[3]);
  const long warmup = argc > 4 ? std::atol(argv[4]) : 0;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Loop loop;
  loop.easy = curl_easy_init();
  const std::string header = std::string("x-api-key: ") + argv[2];
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(loop.easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(loop.easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(loop.easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(loop.easy, CURLOPT_WRITEDATA, &loop.body);

  for (long i = 0; i < warmup; ++i) {
    if (!loop.fetch()) {
      std::fprintf(stderr, "request failed during warm-up\n");
      return 1;
    }
  }
  loop.bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    if (!loop.fetch()) {
      std::fprintf(stderr, "request %ld failed\n", i);
      return 1;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("{\"seconds\": %.6f, \"calls\": %ld, \"bytes\": %zu}\n", elapsed.count(), calls, loop.bytes);

  curl_slist_free_all(headers);
  curl_easy_cleanup(loop.easy);
  curl_global_cleanup();
  return 0;
}
