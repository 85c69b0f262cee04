#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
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

// A server thread on a free loopback port: it accepts one connection and
// hands it to `handle`. The destructor ends any wait of the thread's (in
// accept() or recv()) and joins it, whatever the client did.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int connection)> handle) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) close(listener_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, handle = std::move(handle)] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      connection_ = connection;
      handle(connection);
    });
  }
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
    thread_.join();
    if (connection >= 0) close(connection);
    close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  int port_ = 0;
  std::thread thread_;
};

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
  explicit InstantServer(const Script& script)
      : server_([&script](int connection) { serve(script, connection); }) {}
  std::string base_url() const { return server_.origin() + "/api/v2"; }

 private:
  static void serve(const Script& script, int connection) {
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

  LoopbackServer server_;
};

// A loopback HTTP server that answers one request with a body of `pieces`
// pieces of `piece` bytes, each sent `gap` after the one before (kept by the
// clock), as a fast network delivers a download: pieces too small to be worth
// a wake-up each.
class PacedServer {
 public:
  PacedServer(int pieces, std::size_t piece, std::chrono::microseconds gap)
      : server_([=](int connection) { serve(pieces, piece, gap, connection); }) {}
  std::string url() const { return server_.origin() + "/paced"; }
  // Byte i of the body.
  static char byte_at(std::size_t i) { return static_cast<char>('a' + i % 23); }

 private:
  static void serve(int pieces, std::size_t piece, std::chrono::microseconds gap, int connection) {
    std::string pending;
    char buffer[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t size = static_cast<std::size_t>(pieces) * piece;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    std::string body(piece, '\0');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < pieces; ++i) {
      while (std::chrono::steady_clock::now() < start + gap * i) {
      }
      for (std::size_t j = 0; j < piece; ++j) body[j] = byte_at(static_cast<std::size_t>(i) * piece + j);
      send(connection, body.data(), body.size(), MSG_NOSIGNAL);
    }
    // Until the client closes the connection (or the destructor ends it).
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  }

  LoopbackServer server_;
};

// What one transfer's body callbacks saw.
struct ReceivedBody {
  std::string bytes;
  int reads = 0;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* body = static_cast<ReceivedBody*>(self);
    body->bytes.append(data, size * count);
    ++body->reads;
    return size * count;
  }
};

rt::Task<CURLcode> transfer(CURL* easy) { co_return co_await rt::Runtime::current().transfer(easy); }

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

// A body that streams in small pieces is read a batch at a time, whole and in
// order: the runtime lets pieces gather instead of waking for each.
TEST(BodyBatching, APacedBodyArrivesWholeInFewerReadsThanPieces) {
  constexpr int kPieces = 400;
  constexpr std::size_t kPiece = 1024;
  PacedServer server(kPieces, kPiece, std::chrono::microseconds(100));
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(easy);
  ReceivedBody body;
  const std::string url = server.url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &ReceivedBody::on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);

  const auto outcome = (*runtime)->block_on(transfer(easy.get()));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, CURLE_OK);
  ASSERT_EQ(body.bytes.size(), kPieces * kPiece);
  for (std::size_t i = 0; i < body.bytes.size(); ++i) {
    ASSERT_EQ(body.bytes[i], PacedServer::byte_at(i)) << "at byte " << i;
  }
  // Read a piece at a time, the body would take about one read per piece.
  EXPECT_LE(body.reads, kPieces / 4);
}

}  // namespace
}  // namespace kinovel
