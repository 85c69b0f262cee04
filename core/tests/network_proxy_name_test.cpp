#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "network/proxy_name.hpp"

namespace kinovel {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for one case, and clears them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
    clear();
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~ProxyEnvironment() { clear(); }

 private:
  static void clear() {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
};

TEST(ProxyName, FollowsTheEnvironmentAndItsExemptions) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> environment;
    const char* url;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{}, "http://api.example/x", ""},
      {{{"http_proxy", "http://u:secret@proxy.example:3128"}}, "http://api.example/x", "http://proxy.example:3128"},
      {{{"HTTP_PROXY", "proxy.example"}}, "http://api.example/x", "http://proxy.example:1080"},
      // https never takes http_proxy; its own variable, then all_proxy.
      {{{"http_proxy", "http://p1:1"}}, "https://api.example/x", ""},
      {{{"HTTPS_PROXY", "https://p2"}, {"all_proxy", "http://p3:3"}}, "https://api.example/x", "https://p2:443"},
      {{{"ALL_PROXY", "socks5://p4:9"}}, "https://api.example/x", "socks5://p4:9"},
      // no_proxy: "*", a name, a domain with or without its dot; never a bare suffix.
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://api.example/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "other, API.example"}}, "http://api.example/x", ""},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", ".example"}}, "http://api.example/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example"}}, "http://api.example/x", ""},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "i.example"}}, "http://api.example/x", "http://p:1"},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1,::1"}}, "http://[::1]:8/x", ""},
  };
  for (const Case& c : cases) {
    ProxyEnvironment environment(c.environment);
    EXPECT_EQ(proxy_name_for(c.url), c.expected) << c.url << " with " << c.environment.size() << " variables";
  }
}

}  // namespace
}  // namespace kinovel
