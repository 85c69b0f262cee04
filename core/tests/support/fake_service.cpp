/*
 * Runs the Python fake HTTP server as a child process and drives it through its control endpoints.
 * The constructor starts python3 with a pipe on its stdin and learns the port from the first line
 * it prints. stop closes that pipe, sends SIGTERM and reaps the child; it runs from the
 * destructor, or from the constructor when start-up fails. route, reset and log go through
 * control, which throws on any transport error or non-2xx status. unused_port and pattern_bytes
 * help tests that need a port nothing accepts on, or the fake's body bytes.
 */
#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kinovel::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
// Byte i of a body is i % 251, so byte 251 equals byte 0.
constexpr std::size_t kPatternPeriod = 251;  // must match server.py

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fake service: " + what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Setting -1 turns a repeated call into a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the child's first line, "READY <port>", within the start time-out.
int read_ready_port(int fd) {
  // The deadline is fixed once, so retries and partial reads never extend the 10 s in all.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string line;
  // One byte per read, so nothing after the newline is taken from the pipe.
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("no READY line within 10 s");
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // An interrupted poll retries with the time left recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    // A timed-out poll loops back to the deadline check, which then fails.
    if (ready == 0) continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_errno("read");
    if (got == 0) fail("server exited before READY (is python3 on PATH?)");
    line.push_back(c);
  }
  if (line.rfind("READY ", 0) != 0) fail("unexpected first line: " + line);
  // "READY 4321\n" gives substr(6) = "4321\n", which stoi reads as 4321.
  return std::stoi(line.substr(6));
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

FakeService::FakeService() {
  const std::string script = std::string(KINOVEL_SOURCE_DIR) + "/tests/fake_service/server.py";
  int out_pipe[2];
  int in_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies onto stdin and stdout do not
  // carry the flag, so only those reach python3.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    fail_errno("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Port 0 lets the server pick a free port, which it then reports in its READY line.
  std::vector<std::string> args = {"python3", script, "--port", "0", "--watch-stdin"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
  // strerror(spawned).
  const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps the write end of the child's stdin; stop closes it first.
  stdin_fd_ = in_pipe[1];
  if (spawned != 0) {
    pid_ = -1;
    ::close(out_pipe[0]);
    close_fd(stdin_fd_);
    fail(std::string("cannot run python3: ") + std::strerror(spawned));
  }
  try {
    port_ = read_ready_port(out_pipe[0]);
  } catch (...) {
    ::close(out_pipe[0]);
    stop();  // the constructor did not finish: no destructor call follows
    throw;
  }
  ::close(out_pipe[0]);
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // waitpid is retried on EINTR so the child is always reaped before pid_ is cleared.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeService::base_url() const { return origin() + "/api/v2"; }

void FakeService::route(const std::string& json_route) { control("POST", "routes", json_route); }

void FakeService::reset() { control("POST", "reset", "{}"); }

std::string FakeService::log() { return control("GET", "log", ""); }

std::string FakeService::control(const char* method, const std::string& action, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) fail("curl_easy_init failed");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  std::string answer;
  const std::string url = origin() + "/__fake__/" + action;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Control calls go straight to the fake whatever proxy variables a test sets.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (std::strcmp(method, "POST") == 0) {
    // release hands the list to curl_slist_append, and reset takes back the list it returns.
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // An empty Expect header stops libcurl from adding Expect: 100-continue to the POST.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // POSTFIELDS does not copy; body outlives the perform call below.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) fail(action + ": " + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // A non-2xx status throws with the fake's answer text included.
  if (status < 200 || status >= 300) fail(action + " answered " + std::to_string(status) + ": " + answer);
  return answer;
}

// Binding port 0 makes the kernel choose a free port, which getsockname then reads back.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // Bound but never listening: nothing accepts on the port once it is closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved across close so the message reports the bind or getsockname error.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // For example, byte 252 is 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % kPatternPeriod);
  return bytes;
}

}  // namespace kinovel::testing
