// Abandoning an operation while a host-name look-up is still running (Ctrl-C
// during a slow DNS answer) returns at once instead of waiting for the look-up.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "network/request_functions.hpp"
#include "util/runtime.hpp"

namespace {

constexpr const char* kSlowHost = "slow-lookup.invalid";

std::mutex lookup_mutex;
std::condition_variable lookup_released;
bool released = false;
std::atomic<bool> lookup_started{false};

}  // namespace

// Stands in for the C library's resolver in this test binary: the look-up of
// kSlowHost blocks until the test releases it; every other name is resolved
// as usual. Visible by name (the project builds with hidden visibility), so
// that libcurl's resolver binds to it.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Resolve = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Resolve>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kSlowHost) == 0) {
    lookup_started = true;
    std::unique_lock<std::mutex> lock(lookup_mutex);
    lookup_released.wait(lock, [] { return released; });
    return EAI_NONAME;
  }
  return real(node, service, hints, result);
}

namespace kinovel {
namespace {

TEST(SlowLookup, AbandoningDoesNotWaitForTheLookupToEnd) {
  ServiceClient client(std::string("http://") + kSlowHost + "/api/v2", "kv_test");
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime.has_value());

  // Releases the look-up after 10 s whatever happens, so a runtime that waits
  // for it fails this test instead of hanging it.
  std::atomic<bool> returned{false};
  std::thread safety_net([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(lookup_mutex);
    released = true;
    lookup_released.notify_all();
  });

  auto outcome = (*runtime)->block_on(download_bytes(client, client.base_url + "/file", std::nullopt),
                                      [] { return lookup_started.load(); });
  bool released_before_return;
  {
    std::lock_guard<std::mutex> lock(lookup_mutex);
    released_before_return = released;
  }
  returned = true;
  safety_net.join();

  EXPECT_TRUE(lookup_started);
  EXPECT_EQ(outcome.outcome, rt::RunOutcome::Abandoned);
  EXPECT_FALSE(released_before_return) << "block_on returned only once the look-up had ended";
}

}  // namespace
}  // namespace kinovel
