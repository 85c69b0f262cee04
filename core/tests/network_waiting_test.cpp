#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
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

// What InstantServer does with the request of a given number (from 0), set
// while it runs: the slow one is answered after `delay`.
struct Script {
  std::atomic<int> slow_request{-1};
  std::chrono::milliseconds delay{600};
};

// A loopback HTTP server on one kept-alive connection: it answers "{}" to
// every request 30 microseconds after it arrives, except those the script
// names. Far quicker than the Python fake, so that a client sees answers
// arrive within microseconds.
class InstantServer {
 public:
  explicit InstantServer(const Script& script) {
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
    thread_ = std::thread([this, &script] { serve(script); });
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
  void serve(const Script& script) {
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
      if (request == script.slow_request) {
        std::this_thread::sleep_for(script.delay);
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

class Waiting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = rt::Runtime::create();
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
  }

  // One get on the kept-alive connection; whether it gave a JSON value.
  bool get() {
    auto outcome =
        runtime_->block_on(json_request<json>(client_, HttpMethod::Get, "/x/", client_.api_key, {}, any_value));
    return outcome.value && outcome.value->has_value();
  }

  // Quick answers first: what a waiter that polls for quick peers would
  // take as the sign to poll. The number of the next request.
  int after_quick_answers() {
    constexpr int kQuick = 50;
    for (int i = 0; i < kQuick; ++i) {
      if (!get()) return -1;
    }
    return kQuick;
  }

  Script script_;
  InstantServer server_{script_};
  ServiceClient client_{server_.base_url(), "kv_test"};
  std::unique_ptr<rt::Runtime> runtime_;
};

// A slow answer after quick ones is waited for asleep, not by polling all
// along.
TEST_F(Waiting, ASlowAnswerAfterQuickOnesIsWaitedForAsleep) {
  const int next = after_quick_answers();
  ASSERT_GE(next, 0);
  script_.slow_request = next;
  const double before = thread_cpu_seconds();
  ASSERT_TRUE(get());
  EXPECT_LT(thread_cpu_seconds() - before, 0.05) << "the 600 ms wait kept the processor busy";
}

}  // namespace
}  // namespace kinovel
