#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "network/request_functions.hpp"
#include "util/runtime.hpp"

namespace kinovel {
namespace {

using nlohmann::json;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A loopback HTTP server on one kept-alive connection: it answers "{}" to
// every request 30 microseconds after it arrives, except the one numbered
// `slow_request` (from 0; set while it runs), which it answers after `delay`.
// Far quicker than the Python fake, so that a client sees answers arrive
// within microseconds.
class InstantServer {
 public:
  InstantServer(const std::atomic<int>& slow_request, std::chrono::milliseconds delay) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, &slow_request, delay] { serve(slow_request, delay); });
  }
  ~InstantServer() {
    // Ends a wait in accept() or recv(): the client keeps its connection.
    shutdown(listener_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
    thread_.join();
    if (connection >= 0) close(connection);
    close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v2"; }

 private:
  void serve(const std::atomic<int>& slow_request, std::chrono::milliseconds delay) {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    connection_ = connection;
    std::string pending;
    char buffer[4096];
    for (int request = 0;; ++request) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;  // closed by the destructor
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      pending.erase(0, end + 4);
      if (request == slow_request) {
        std::this_thread::sleep_for(delay);
      } else {
        // A few microseconds' work, so that the client does wait, briefly.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      static const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  std::atomic<int> connection_{-1};
  int port_ = 0;
  std::thread thread_;
};

Expected<json, std::string> any_value(std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return unexpected(std::string("not JSON"));
  return value;
}

// Quick answers make a wait poll a moment before it sleeps; a slow answer
// after them is still waited for asleep, not by polling all along, and the
// slow wait ends the polling.
TEST(Waiting, ASlowAnswerAfterQuickOnesIsWaitedForAsleep) {
  // Quick answers until the runtime polls before it sleeps (a few dozen, as
  // a rule; a machine too busy to answer quickly skips the test).
  constexpr int kMaxQuick = 2000;
  int quick = 0;
  std::atomic<int> slow_request{-1};
  InstantServer server(slow_request, std::chrono::milliseconds(600));
  ServiceClient client(server.base_url(), "kv_test");
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime);
  rt::Runtime& rt = **runtime;
  const auto get = [&] {
    auto outcome = rt.block_on(json_request<json>(client, HttpMethod::Get, "/x/", client.api_key, {}, any_value));
    return outcome.value && outcome.value->has_value();
  };
  while (!rt.polls_before_sleeping() && quick < kMaxQuick) {
    ASSERT_TRUE(get());
    ++quick;
  }
  if (!rt.polls_before_sleeping()) GTEST_SKIP() << "loopback answers were not quick enough here";

  slow_request = quick;
  const double before = thread_cpu_seconds();
  ASSERT_TRUE(get());
  EXPECT_LT(thread_cpu_seconds() - before, 0.05) << "the 600 ms wait kept the processor busy";
  EXPECT_FALSE(rt.polls_before_sleeping());
}

}  // namespace
}  // namespace kinovel
