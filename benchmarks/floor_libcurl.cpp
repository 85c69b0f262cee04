// Bare libcurl loops: the floors that the Python benchmarks measure the SDK
// against. Nothing is parsed; every body is read into a std::string.
//
//   floor_libcurl [--http1.1] calls URL API_KEY CALLS [WARMUP]
//     CALLS sequential GETs of URL through one reused easy handle (so one
//     kept-alive connection), the API key header on each (bench_calls.py).
//     Each waits asleep in libcurl's poll, as the SDK's calls do.
//   floor_libcurl [--http1.1] inflight URL API_KEY CALLS IN_FLIGHT
//     CALLS GETs of URL over one multi handle, IN_FLIGHT of them at any time
//     (each easy handle is added again as soon as its answer is read), the
//     API key header on each (bench_async.py); after a warm-up of one
//     round of IN_FLIGHT, which opens the connections.
//   floor_libcurl [--http1.1] downloads API_KEY URL...
//     every URL at once over one multi handle, each body reserved from its
//     announced length and kept until all are done (bench_videos.py). The
//     receive buffer is libcurl's largest (CURL_MAX_READ_SIZE): with the
//     16 KiB default, callbacks and reads, not the network, set the pace.
//
// HTTPS peers are verified against SSL_CERT_FILE when it is set (as the SDK
// does). Over HTTPS, HTTP/2 is asked for (concurrent downloads then share one
// connection) unless --http1.1 is given (one connection per download).
//
// Prints one JSON line: {"seconds": S, "cpu_seconds": C, "requests": N,
// "bytes": B}, where S (wall) and C (user + system CPU of the process) cover
// the timed requests only (not the warm-up).

#include <curl/curl.h>
#include <sys/resource.h>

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

struct Settings {
  curl_slist* headers = nullptr;
  bool http1 = false;
  const char* ca_file = nullptr;
};

void configure(CURL* easy, const Settings& settings, Body& body) {
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, settings.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(settings.http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  // As the SDK: no signal handlers swapped around every transfer (eight
  // rt_sigaction calls a request otherwise).
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file);
}

bool succeeded(CURL* easy, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return code == CURLE_OK && status == 200;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Where the timed part began, on the wall clock and in CPU time.
struct Start {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
};

void report(const Start& start, size_t requests, size_t bytes) {
  const std::chrono::duration<double> elapsed = Clock::now() - start.wall;
  std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"requests\": %zu, \"bytes\": %zu}\n",
              elapsed.count(), cpu_seconds() - start.cpu, requests, bytes);
}

int sequential_calls(const char* url, const Settings& settings, long calls, long warmup) {
  Body body;
  body.easy = curl_easy_init();
  curl_easy_setopt(body.easy, CURLOPT_URL, url);
  configure(body.easy, settings, body);

  size_t bytes = 0;
  Start start;
  for (long i = -warmup; i < calls; ++i) {
    if (i == 0) {
      bytes = 0;
      start = Start();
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

int concurrent_downloads(int count, char** urls, const Settings& settings) {
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Body>> bodies;
  const Start start;
  for (int i = 0; i < count; ++i) {
    auto body = std::make_unique<Body>();
    body->easy = curl_easy_init();
    curl_easy_setopt(body->easy, CURLOPT_URL, urls[i]);
    configure(body->easy, settings, *body);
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

// Runs `calls` transfers over `multi`, keeping `bodies.size()` in flight.
bool run_in_flight(CURLM* multi, std::vector<std::unique_ptr<Body>>& bodies, long calls, size_t& bytes) {
  long started = 0;
  long finished = 0;
  for (auto& body : bodies) {
    if (started == calls) break;
    curl_multi_add_handle(multi, body->easy);
    ++started;
  }
  while (finished < calls) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    CURLMsg* message = nullptr;
    int queued = 0;
    while ((message = curl_multi_info_read(multi, &queued)) != nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      if (!succeeded(easy, message->data.result)) {
        std::fprintf(stderr, "request %ld failed\n", finished);
        return false;
      }
      curl_multi_remove_handle(multi, easy);
      ++finished;
      void* user = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      auto* body = static_cast<Body*>(user);
      bytes += body->bytes.size();
      body->bytes.clear();
      if (started < calls) {
        curl_multi_add_handle(multi, easy);
        ++started;
      }
    }
    if (finished < calls) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  return true;
}

int calls_in_flight(const char* url, const Settings& settings, long calls, long in_flight) {
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Body>> bodies;
  for (long i = 0; i < in_flight; ++i) {
    auto body = std::make_unique<Body>();
    body->easy = curl_easy_init();
    curl_easy_setopt(body->easy, CURLOPT_URL, url);
    curl_easy_setopt(body->easy, CURLOPT_PRIVATE, body.get());
    configure(body->easy, settings, *body);
    bodies.push_back(std::move(body));
  }
  size_t bytes = 0;
  if (!run_in_flight(multi, bodies, in_flight, bytes)) return 1;
  bytes = 0;
  const Start start;
  if (!run_in_flight(multi, bodies, calls, bytes)) return 1;
  report(start, static_cast<size_t>(calls), bytes);
  for (const auto& body : bodies) curl_easy_cleanup(body->easy);
  curl_multi_cleanup(multi);
  return 0;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--http1.1] calls URL API_KEY CALLS [WARMUP]\n"
               "       %s [--http1.1] inflight URL API_KEY CALLS IN_FLIGHT\n"
               "       %s [--http1.1] downloads API_KEY URL...\n",
               program, program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  Settings settings;
  if (argc > 1 && std::strcmp(argv[1], "--http1.1") == 0) {
    settings.http1 = true;
    --argc;
    ++argv;
  }
  if (argc < 4) return usage(program);
  const bool in_flight = std::strcmp(argv[1], "inflight") == 0;
  const bool calls = in_flight || std::strcmp(argv[1], "calls") == 0;
  if (!calls && std::strcmp(argv[1], "downloads") != 0) return usage(program);
  if (calls && argc < 5) return usage(program);
  if (in_flight && argc < 6) return usage(program);
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) settings.ca_file = ca_file;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string header = std::string("x-api-key: ") + (calls ? argv[3] : argv[2]);
  settings.headers = curl_slist_append(nullptr, header.c_str());
  const int status =
      in_flight ? calls_in_flight(argv[2], settings, std::atol(argv[4]), std::atol(argv[5]))
      : calls   ? sequential_calls(argv[2], settings, std::atol(argv[4]), argc > 5 ? std::atol(argv[5]) : 0)
                : concurrent_downloads(argc - 3, argv + 3, settings);
  curl_slist_free_all(settings.headers);
  curl_global_cleanup();
  return status;
}
