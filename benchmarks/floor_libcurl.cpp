// Bare libcurl loops: the floors that the Python benchmarks measure the SDK
// against. Nothing is parsed; every body is read into a std::string.
//
//   floor_libcurl calls URL API_KEY CALLS [WARMUP]
//     CALLS sequential GETs of URL through one reused easy handle (so one
//     kept-alive connection), the API key header on each (bench_calls.py).
//   floor_libcurl downloads API_KEY URL...
//     every URL at once over one multi handle, each body reserved from its
//     announced length and kept until all are done (bench_videos.py). The
//     receive buffer is libcurl's largest (CURL_MAX_READ_SIZE): with the
//     16 KiB default, callbacks and reads, not the network, set the pace.
//
// Prints one JSON line: {"seconds": S, "requests": N, "bytes": B}, where S
// covers the timed requests only (not the warm-up).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Body {
  CURL* easy = nullptr;
  std::string bytes;
  bool reserved = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (!body->reserved) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      body->bytes.reserve(static_cast<size_t>(length));
    }
    body->reserved = true;
  }
  body->bytes.append(data, size * count);
  return size * count;
}

bool succeeded(CURL* easy, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return code == CURLE_OK && status == 200;
}

void report(Clock::time_point start, size_t requests, size_t bytes) {
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  std::printf("{\"seconds\": %.6f, \"requests\": %zu, \"bytes\": %zu}\n", elapsed.count(), requests, bytes);
}

int sequential_calls(const char* url, curl_slist* headers, long calls, long warmup) {
  Body body;
  body.easy = curl_easy_init();
  curl_easy_setopt(body.easy, CURLOPT_URL, url);
  curl_easy_setopt(body.easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);

  size_t bytes = 0;
  Clock::time_point start = Clock::now();
  for (long i = -warmup; i < calls; ++i) {
    if (i == 0) {
      bytes = 0;
      start = Clock::now();
    }
    body.bytes.clear();
    if (!succeeded(body.easy, curl_easy_perform(body.easy))) {
      std::fprintf(stderr, "request %ld failed\n", i);
      return 1;
    }
    bytes += body.bytes.size();
  }
  report(start, static_cast<size_t>(calls), bytes);
  curl_easy_cleanup(body.easy);
  return 0;
}

int concurrent_downloads(int count, char** urls, curl_slist* headers) {
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Body>> bodies;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto body = std::make_unique<Body>();
    body->easy = curl_easy_init();
    curl_easy_setopt(body->easy, CURLOPT_URL, urls[i]);
    curl_easy_setopt(body->easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(body->easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(body->easy, CURLOPT_WRITEDATA, body.get());
    curl_easy_setopt(body->easy, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_READ_SIZE));
    curl_multi_add_handle(multi, body->easy);
    bodies.push_back(std::move(body));
  }
  int running = count;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) return 1;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int failed = 0;
  CURLMsg* message = nullptr;
  int queued = 0;
  while ((message = curl_multi_info_read(multi, &queued)) != nullptr) {
    if (message->msg == CURLMSG_DONE && !succeeded(message->easy_handle, message->data.result)) ++failed;
  }
  size_t bytes = 0;
  for (const auto& body : bodies) bytes += body->bytes.size();
  if (failed > 0) {
    std::fprintf(stderr, "%d downloads failed\n", failed);
    return 1;
  }
  report(start, bodies.size(), bytes);
  for (const auto& body : bodies) {
    curl_multi_remove_handle(multi, body->easy);
    curl_easy_cleanup(body->easy);
  }
  curl_multi_cleanup(multi);
  return 0;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s calls URL API_KEY CALLS [WARMUP]\n"
               "       %s downloads API_KEY URL...\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  const bool calls = std::strcmp(argv[1], "calls") == 0;
  if (!calls && std::strcmp(argv[1], "downloads") != 0) return usage(argv[0]);
  if (calls && argc < 5) return usage(argv[0]);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string header = std::string("x-api-key: ") + (calls ? argv[3] : argv[2]);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  const int status = calls ? sequential_calls(argv[2], headers, std::atol(argv[4]), argc > 5 ? std::atol(argv[5]) : 0)
                           : concurrent_downloads(argc - 3, argv + 3, headers);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return status;
}
