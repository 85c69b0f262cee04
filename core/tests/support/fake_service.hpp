#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kinovel::testing {

// The scriptable fake of the Kinovel HTTP API (tests/fake_service/server.py),
// run in a child process for the lifetime of this object. Tests script it with
// JSON routes and read back what it received:
//
//   FakeService fake;
//   fake.route(R"({"method":"GET","path":"/api/v2/sessions/","responses":[{"body_json":[]}]})");
//   ... point the code under test at fake.base_url() ...
//   auto log = nlohmann::json::parse(fake.log());
//
// Failures to start or to script the fake throw std::runtime_error, which
// GoogleTest reports as a failure of the test.
class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string base_url() const;  // origin() + "/api/v2"

  // Adds a route: {"method", "path" | "path_regex", "query"?, "responses": [...]}.
  void route(const std::string& json_route);
  // Forgets all routes and the request log.
  void reset();
  // The request log as JSON text: an array of the requests received, in order.
  std::string log();

 private:
  void stop();
  std::string control(const char* method, const std::string& action, const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it makes the server exit even if we crash
  int port_ = 0;
};

// A TCP port on 127.0.0.1 where nothing listens, for refused-connection tests.
int unused_port();

// The first `size` bytes of the pattern the fake serves for "body_size".
std::string pattern_bytes(std::size_t size);

}  // namespace kinovel::testing
