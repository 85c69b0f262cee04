#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/request_functions.hpp"
#include "network/url.hpp"
#include "support/fake_service_suite.hpp"
#include "support/run.hpp"
#include "util/join.hpp"

namespace kinovel {
namespace {

using nlohmann::json;
using testing::FakeService;
using testing::FakeServiceSuite;
using testing::run;

// Decoders standing in for the wire records: any JSON value, or an object only.
Expected<json, std::string> any_value(std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return unexpected(std::string("not JSON"));
  return value;
}
Expected<json, std::string> object_only(std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (!value.is_object()) return unexpected(std::string("expected an object"));
  return value;
}

class RequestFunctions : public FakeServiceSuite<> {
 protected:
  void SetUp() override { fake_->reset(); }

  static ServiceClient client(std::uint64_t base_delay_ms = 1) {
    ServiceClient c(fake_->base_url(), "kv_test");
    c.retry_base_delay_ms = base_delay_ms;
    return c;
  }
  static void route(const std::string& method, const std::string& path, json responses) {
    fake_->route(json{{"method", method}, {"path", path}, {"responses", std::move(responses)}}.dump());
  }
  static json log() { return json::parse(fake_->log()); }

};

// What each request function makes of one status. "ok" means success.
struct StatusRow {
  int status;
  const char* json_fn;
  const char* status_fn;
  const char* download_fn;
  const char* video_fn;
  const char* result_fn;
};

std::string outcome(const CoreResult<json>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string outcome(const CoreResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST_F(RequestFunctions, EveryStatusIsClassifiedPerFunction) {
  const std::string auth = "Network error: User authentication required";
  const std::vector<StatusRow> rows = {
      {200, "ok", "ok", "ok", "ok", "HTTP error: Server error (status 200)"},
      {201, "ok", "ok", "ok", "ok", "ok"},
      {202, "HTTP error: Unexpected status code: 202", "ok", "ok", "ok",
       "HTTP error: Server error (status 202)"},
      {204, "ok", "HTTP error: Unexpected status code: 204", "ok", "ok",
       "HTTP error: Server error (status 204)"},
      {206, "HTTP error: Unexpected status code: 206", "HTTP error: Unexpected status code: 206",
       "ok", "ok", "HTTP error: Server error (status 206)"},
      {304, "HTTP error: Unexpected status code: 304", "HTTP error: Unexpected status code: 304",
       "HTTP error: Unexpected status code: 304", "HTTP error: Unexpected status code: 304",
       "HTTP error: Server error (status 304)"},
      {401, auth.c_str(), auth.c_str(), auth.c_str(), auth.c_str(), auth.c_str()},
      {403, auth.c_str(), auth.c_str(), auth.c_str(), auth.c_str(), auth.c_str()},
      {404, "HTTP error: Client error (status 404)", "HTTP error: Client error (status 404)",
       "HTTP error: Client error (status 404)", "HTTP error: Client error (status 404)",
       "HTTP error: Client error (status 404)"},
      {409, "HTTP error: Client error (status 409)", "HTTP error: Client error (status 409)",
       "HTTP error: Client error (status 409)", "HTTP error: Client error (status 409)",
       "HTTP error: Client error (status 409)"},
      {500, "HTTP error: Server error (status 500)", "HTTP error: Server error (status 500)",
       "HTTP error: Server error (status 500)", "HTTP error: Server error (status 500)",
       "HTTP error: Server error (status 500)"},
      {503, "HTTP error: Server error (status 503)", "HTTP error: Server error (status 503)",
       "HTTP error: Server error (status 503)", "HTTP error: Server error (status 503)",
       "HTTP error: Server error (status 503)"},
  };
  auto c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status));
    fake_->reset();
    const json answer = {{"status", row.status}, {"body_json", json::object()}};
    route("GET", "/api/v2/things/", json::array({answer}));
    route("POST", "/api/v2/videos/", json::array({answer}));
    route("POST", "/api/v2/results/", json::array({answer}));

    EXPECT_EQ(outcome(run(json_request<json>(c, HttpMethod::Get, "/things/", c.api_key, {}, any_value))),
              row.json_fn);
    EXPECT_EQ(outcome(run(status_request<json>(c, HttpMethod::Get, "/things/", c.api_key, {}, any_value))),
              row.status_fn);
    EXPECT_EQ(outcome(run(download_bytes(c, fake_->base_url() + "/things/", c.api_key))), row.download_fn);
    EXPECT_EQ(outcome(run(upload_video(c, "/videos/", c.api_key, "t", "d", "{}", "bytes"))), row.video_fn);
    EXPECT_EQ(outcome(run(upload_result(c, "/results/", c.api_key, "t", "tag", "bytes", "f.csv"))),
              row.result_fn);

    // 5xx is retried three times by all but the result upload; nothing else is retried.
    int gets = 0, videos = 0, results = 0;
    for (const auto& entry : log()) {
      const std::string path = entry["path"];
      gets += path == "/api/v2/things/";
      videos += path == "/api/v2/videos/";
      results += path == "/api/v2/results/";
    }
    const bool server_error = row.status >= 500;
    EXPECT_EQ(gets, server_error ? 12 : 3);
    EXPECT_EQ(videos, server_error ? 4 : 1);
    EXPECT_EQ(results, 1);
  }
}

TEST_F(RequestFunctions, SendsKeyAcceptAndJsonBodyToTheRewrittenPath) {
  route("POST", "/api/v2/activities/abc/", json::array({{{"status", 201}, {"body_json", {{"x", 1}}}}}));
  auto c = client();
  auto result = run(json_request<json>(c, HttpMethod::Post, "/trials/abc/", c.api_key,
                                       std::string(R"({"b":1,"a":2})"), object_only));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ((*result)["x"], 1);
  const json sent = log().at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/api/v2/activities/abc/");
  EXPECT_EQ(sent["headers"]["x-api-key"], "kv_test");
  EXPECT_EQ(sent["headers"]["accept"], "*/*");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent["headers"].contains("user-agent"));
  EXPECT_EQ(sent["body_text"], R"({"b":1,"a":2})");
}

// Handles and header lists are reused between requests on a thread: nothing of
// one request (method, body, key, receive settings) may leak into the next.
TEST_F(RequestFunctions, ReusedHandlesCarryNothingOfTheRequestBefore) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    route(method, "/api/v2/things/", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  }
  route("POST", "/api/v2/videos/", json::array({{{"status", 201}}}));
  auto a = client();
  ServiceClient b(fake_->base_url(), "kv_other");
  const auto get = [](const ServiceClient& c, std::optional<std::string> key) {
    return run(json_request<json>(c, HttpMethod::Get, "/things/", std::move(key), {}, any_value));
  };
  ASSERT_TRUE(run(json_request<json>(a, HttpMethod::Post, "/things/", a.api_key, std::string("{\"p\":1}"), any_value)));
  ASSERT_TRUE(get(b, b.api_key));
  ASSERT_TRUE(run(upload_video(a, "/videos/", a.api_key, "t", "d", "{}", "bytes")));
  ASSERT_TRUE(get(a, std::nullopt));
  ASSERT_TRUE(run(json_request<json>(b, HttpMethod::Put, "/things/", b.api_key, std::nullopt, any_value)));
  ASSERT_TRUE(run(download_bytes(a, fake_->base_url() + "/things/", a.api_key)));
  ASSERT_TRUE(run(json_request<json>(a, HttpMethod::Delete, "/things/", a.api_key, std::nullopt, any_value)));
  ASSERT_TRUE(get(a, a.api_key));

  struct Expected {
    const char* method;
    const char* key;  // null: no key header
    const char* content_type_prefix;  // null: no body
  };
  const std::vector<Expected> expected = {
      {"POST", "kv_test", "application/json"}, {"GET", "kv_other", nullptr},
      {"POST", "kv_test", "multipart/form-data"}, {"GET", nullptr, nullptr},
      {"PUT", "kv_other", nullptr}, {"GET", "kv_test", nullptr},
      {"DELETE", "kv_test", nullptr}, {"GET", "kv_test", nullptr},
  };
  const json sent = log();
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const json& headers = sent[i]["headers"];
    EXPECT_EQ(sent[i]["method"], expected[i].method);
    EXPECT_EQ(headers.contains("x-api-key") ? headers["x-api-key"].get<std::string>() : "",
              expected[i].key ? expected[i].key : "");
    EXPECT_FALSE(headers.contains("expect"));
    if (expected[i].content_type_prefix) {
      EXPECT_EQ(headers["content-type"].get<std::string>().rfind(expected[i].content_type_prefix, 0), 0u);
    } else {
      EXPECT_FALSE(headers.contains("content-type"));
      EXPECT_EQ(sent[i]["body_text"].get<std::string>(), "");
    }
  }
}

// A reused handle keeps its URL parsed: each request must still reach
// exactly its own path and query, none of the one before.
TEST_F(RequestFunctions, ReusedHandlesGoToEachRequestsOwnPathAndQuery) {
  route("GET", "/api/v2/things/", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  route("GET", "/api/v2/other/", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  auto c = client();
  const std::vector<std::string> paths = {"/things/?a=1&b=x", "/things/", "/other/?c=%2F", "/other/?d=2",
                                          "/things/"};
  for (const std::string& path : paths) {
    ASSERT_TRUE(run(json_request<json>(c, HttpMethod::Get, path, c.api_key, {}, any_value))) << path;
  }
  const json sent = log();
  ASSERT_EQ(sent.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(sent[i]["path"], "/api/v2" + paths[i]);
}

TEST_F(RequestFunctions, AnswersThatDoNotDecodeFailWithoutRetry) {
  route("GET", "/api/v2/things/", json::array({{{"status", 200}, {"body", "not json"}}}));
  route("GET", "/api/v2/empty/", json::array({{{"status", 204}}}));
  auto c = client();
  auto bad = run(json_request<json>(c, HttpMethod::Get, "/things/", c.api_key, {}, any_value));
  EXPECT_EQ(outcome(bad), "Unexpected response from server");
  EXPECT_EQ(log().size(), 1u);

  // 204 decodes JSON null: fine for "nothing", not for a record.
  auto nothing = run(json_request<json>(c, HttpMethod::Get, "/empty/", c.api_key, {}, any_value));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->is_null());
  auto record = run(json_request<json>(c, HttpMethod::Get, "/empty/", c.api_key, {}, object_only));
  EXPECT_EQ(outcome(record), "Unexpected response from server");

  // The status function: empty body gives no record; trailing garbage fails.
  route("GET", "/api/v2/task/", json::array({{{"status", 202}, {"body", ""}}}));
  auto pending = run(status_request<json>(c, HttpMethod::Get, "/task/", c.api_key, {}, any_value));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->status, 202);
  EXPECT_FALSE(pending->record.has_value());
  route("GET", "/api/v2/task/", json::array({{{"status", 200}, {"body", "{} x"}}}));
  auto trailing = run(status_request<json>(c, HttpMethod::Get, "/task/", c.api_key, {}, any_value));
  EXPECT_EQ(outcome(trailing), "Unexpected response from server");
}

TEST_F(RequestFunctions, RetriesBackOffFiveHundredThenOneThenTwoThousandMilliseconds) {
  route("GET", "/api/v2/flaky/", json::array({{{"status", 503}}, {{"status", 200}, {"body_json", {{"ok", true}}}}}));
  route("GET", "/api/v2/down/", json::array({{{"status", 503}}}));
  auto c = client(500);
  auto recovered = run(json_request<json>(c, HttpMethod::Get, "/flaky/", c.api_key, {}, any_value));
  ASSERT_TRUE(recovered.has_value());

  auto down = run(json_request<json>(c, HttpMethod::Get, "/down/", c.api_key, {}, any_value));
  EXPECT_EQ(outcome(down), "HTTP error: Server error (status 503)");

  std::vector<double> flaky, failing;
  for (const auto& entry : log()) {
    (entry["path"] == "/api/v2/flaky/" ? flaky : failing).push_back(entry["time"].get<double>());
  }
  ASSERT_EQ(flaky.size(), 2u);
  EXPECT_GE(flaky[1] - flaky[0], 0.5);
  ASSERT_EQ(failing.size(), 4u);
  const double expected_gaps[] = {0.5, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(failing[i + 1] - failing[i], expected_gaps[i]) << "gap " << i;
  }
  // Each gap doubles: the third is clearly longer than the first.
  EXPECT_GT(failing[3] - failing[2], failing[1] - failing[0] + 0.5);
}

TEST_F(RequestFunctions, RefusedConnectionIsTriedFourTimesThenCannotConnect) {
  ServiceClient c("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/api/v2", "kv_test");
  c.retry_base_delay_ms = 50;
  const auto start = std::chrono::steady_clock::now();
  auto result = run(json_request<json>(c, HttpMethod::Get, "/sessions/", c.api_key, {}, any_value));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome(result), "Network error: Cannot connect to host");
  // Three back-offs of 50, 100 and 200 ms were waited: four attempts.
  EXPECT_GE(waited, std::chrono::milliseconds(350));
}

TEST_F(RequestFunctions, RedirectsAreFollowedUpToTenAndKeepMethodRules) {
  for (int i = 0; i < 10; ++i) {
    route("GET", "/api/v2/hop" + std::to_string(i),
          json::array({{{"status", 302}, {"headers", {{"Location", "/api/v2/hop" + std::to_string(i + 1)}}}}}));
  }
  route("GET", "/api/v2/hop10", json::array({{{"status", 200}, {"body_json", {{"done", true}}}}}));
  auto c = client();
  auto ten = run(json_request<json>(c, HttpMethod::Get, "/hop0", c.api_key, {}, any_value));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(log().size(), 11u);

  fake_->reset();
  route("GET", "/api/v2/loop", json::array({{{"status", 302}, {"headers", {{"Location", "/api/v2/loop"}}}}}));
  auto loop = run(json_request<json>(c, HttpMethod::Get, "/loop", c.api_key, {}, any_value));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message().rfind("Network error: Other network error: ", 0), 0u);
  // 11 requests per attempt, and the transport failure is retried three times.
  EXPECT_EQ(log().size(), 44u);

  fake_->reset();
  route("POST", "/api/v2/see-other", json::array({{{"status", 303}, {"headers", {{"Location", "/api/v2/target"}}}}}));
  route("POST", "/api/v2/temporary", json::array({{{"status", 307}, {"headers", {{"Location", "/api/v2/target"}}}}}));
  route("GET", "/api/v2/target", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  route("POST", "/api/v2/target", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  ASSERT_TRUE(run(json_request<json>(c, HttpMethod::Post, "/see-other", c.api_key, std::string("{\"a\":1}"), any_value)));
  ASSERT_TRUE(run(json_request<json>(c, HttpMethod::Post, "/temporary", c.api_key, std::string("{\"a\":1}"), any_value)));
  const json sent = log();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["method"], "GET");
  EXPECT_EQ(sent[1]["body_text"], "");
  EXPECT_EQ(sent[3]["method"], "POST");
  EXPECT_EQ(sent[3]["body_text"], "{\"a\":1}");
}

TEST_F(RequestFunctions, ApiKeyNeverLeavesTheBaseUrlOrigin) {
  FakeService other;
  other.route(json{{"method", "GET"}, {"path", "/file"}, {"responses", json::array({{{"status", 200}, {"body", "other"}}})}}.dump());
  other.route(json{{"method", "GET"}, {"path", "/back"},
                   {"responses", json::array({{{"status", 302}, {"headers", {{"Location", fake_->origin() + "/api/v2/home"}}}}})}}.dump());
  route("GET", "/api/v2/away", json::array({{{"status", 302}, {"headers", {{"Location", other.origin() + "/file"}}}}}));
  route("GET", "/api/v2/home", json::array({{{"status", 200}, {"body", "home"}}}));
  auto c = client();

  // Direct download from another origin, and a redirect that leaves the origin.
  EXPECT_EQ(run(download_bytes(c, other.origin() + "/file", c.api_key))->view(), "other");
  EXPECT_EQ(run(download_bytes(c, fake_->base_url() + "/away", c.api_key))->view(), "other");
  // A chain that was off the origin does not regain the key on coming back,
  // whether it started there or left the origin first.
  EXPECT_EQ(run(download_bytes(c, other.origin() + "/back", c.api_key))->view(), "home");
  route("GET", "/api/v2/round-trip", json::array({{{"status", 302}, {"headers", {{"Location", other.origin() + "/back"}}}}}));
  EXPECT_EQ(run(download_bytes(c, fake_->base_url() + "/round-trip", c.api_key))->view(), "home");

  for (const auto& entry : json::parse(other.log())) {
    EXPECT_FALSE(entry["headers"].contains("x-api-key")) << entry["path"];
  }
  const json home = log();
  ASSERT_EQ(home.size(), 4u);
  EXPECT_EQ(home[0]["headers"]["x-api-key"], "kv_test");
  EXPECT_EQ(home[1]["path"], "/api/v2/home");
  EXPECT_FALSE(home[1]["headers"].contains("x-api-key"));
  EXPECT_EQ(home[2]["headers"]["x-api-key"], "kv_test");  // /round-trip itself
  EXPECT_EQ(home[3]["path"], "/api/v2/home");
  EXPECT_FALSE(home[3]["headers"].contains("x-api-key"));
}

TEST_F(RequestFunctions, OnlyHttpUrlsAreFetched) {
  auto c = client();
  for (const std::string url :
       {"file:///etc/passwd", "ftp://127.0.0.1/x?X-Signature=c2lnbmF0dXJl", "not a url?X-Signature=c2lnbmF0dXJl"}) {
    auto result = run(download_bytes(c, url, c.api_key));
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error().message().rfind("Network error: Other network error: ", 0), 0u) << url;
    // A signed URL's signature goes nowhere: not into the message, not into the detail.
    EXPECT_EQ(result.error().message().find("c2lnbmF0dXJl"), std::string::npos) << result.error().message();
    EXPECT_EQ(result.error().detail().find("c2lnbmF0dXJl"), std::string::npos) << result.error().detail();
  }
  route("GET", "/api/v2/to-file", json::array({{{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}}));
  auto redirected = run(download_bytes(c, fake_->base_url() + "/to-file", c.api_key));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().message().rfind("Network error: Other network error: ", 0), 0u);
}

TEST_F(RequestFunctions, KeyWithControlCharactersNeverReachesTheWire) {
  route("GET", "/api/v2/things/", json::array({{{"status", 200}, {"body_json", json::object()}}}));
  for (const std::string& key : std::vector<std::string>{"kv_a\r\nx-injected: 1", std::string("kv_a\0b", 6), "kv_\x7f"}) {
    ServiceClient c(fake_->base_url(), key);
    c.retry_base_delay_ms = 1;
    auto result = run(json_request<json>(c, HttpMethod::Get, "/things/", c.api_key, {}, any_value));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message().rfind("Network error: Other network error: ", 0), 0u);
  }
  EXPECT_TRUE(log().empty());
  // Tab and bytes from 128 up are valid in a header value.
  ServiceClient fine(fake_->base_url(), "kv_a\tb\xc3\xa9");
  EXPECT_TRUE(run(json_request<json>(fine, HttpMethod::Get, "/things/", fine.api_key, {}, any_value)).has_value());
}

TEST_F(RequestFunctions, MultipartFormsCarryTheirPartsInOrder) {
  route("POST", "/api/v2/activities/x/video/", json::array({{{"status", 200}}}));
  route("POST", "/api/v2/trials/x/results/", json::array({{{"status", 201}}}));
  auto c = client();
  const std::string video(300000, '\x01');
  ASSERT_TRUE(run(upload_video(c, "/trials/x/video/", c.api_key, "trial-id", "cam\"1", "{\"p\":1}", video)));
  ASSERT_TRUE(run(upload_result(c, "/trials/x/results/", c.api_key, "trial-id", "acme", "a,b\n", "we\"ird\r\nname.csv")));
  const json sent = log();
  ASSERT_EQ(sent.size(), 2u);
  const json& v = sent[0]["form"];
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0]["name"], "trial");
  EXPECT_EQ(v[0]["text"], "trial-id");
  EXPECT_EQ(v[1]["name"], "device_id");
  EXPECT_EQ(v[1]["text"], "cam\"1");
  EXPECT_EQ(v[2]["name"], "parameters");
  EXPECT_EQ(v[3]["name"], "video");
  EXPECT_EQ(v[3]["filename"], "video.mov");
  EXPECT_EQ(v[3]["content_type"], "video/quicktime");
  EXPECT_EQ(v[3]["data_b64"].get<std::string>().size(), 400000u);
  const json& r = sent[1]["form"];
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1]["text"], "acme");
  EXPECT_EQ(r[2]["name"], "media");
  EXPECT_EQ(r[2]["content_type"], "application/octet-stream");
  // The file name's quote and line break are escaped, not sent raw: no part
  // header can be forged through it.
  const std::string file_name = r[2]["filename"];
  EXPECT_EQ(file_name, "we%22ird%0D%0Aname.csv");
  EXPECT_EQ(r[2]["text"], "a,b\n");
  EXPECT_TRUE(sent[0]["headers"]["content-type"].get<std::string>().rfind("multipart/form-data; boundary=", 0) == 0);
}

TEST_F(RequestFunctions, FailFastJoinAbandonsRunningTransfers) {
  route("GET", "/api/v2/slow", json::array({{{"status", 200}, {"delay_ms", 5000}, {"body", "late"}}}));
  route("GET", "/api/v2/missing", json::array({{{"status", 404}, {"delay_ms", 100}}}));
  auto c = client();
  auto runtime = rt::Runtime::create();
  ASSERT_TRUE(runtime.has_value());
  rt::Runtime& rt = **runtime;
  auto joined = [&]() -> rt::Task<CoreResult<std::vector<ByteBuffer>>> {
    std::vector<rt::Task<CoreResult<ByteBuffer>>> downloads;
    downloads.push_back(download_bytes(c, fake_->base_url() + "/slow", c.api_key));
    downloads.push_back(download_bytes(c, fake_->base_url() + "/slow", c.api_key));
    downloads.push_back(download_bytes(c, fake_->base_url() + "/missing", c.api_key));
    co_return co_await rt::join_fail_fast(std::move(downloads));
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = rt.block_on(joined());
  ASSERT_EQ(result.outcome, rt::RunOutcome::Completed);
  ASSERT_FALSE(result.value->has_value());
  EXPECT_EQ(result.value->error().message(), "HTTP error: Client error (status 404)");
  EXPECT_EQ(rt.active_transfer_count(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST(Url, EncodingRewriteAndOrigins) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a/b c&d=é"), "a%2Fb%20c%26d%3D%C3%A9");
  EXPECT_EQ(build_path("/sessions/{}/trials/{}/", "a/b", "x?y"), "/sessions/a%2Fb/trials/x%3Fy/");
  // A value is never read as a placeholder; placeholders without a value stay as they are.
  EXPECT_EQ(build_path("/a/{}/b", "{}"), "/a/%7B%7D/b");
  const std::string_view one[] = {"v"};
  EXPECT_EQ(build_path_from("/x/{}/{}/", one, 1), "/x/v/{}/");
  EXPECT_EQ(build_path("{}", "%"), "%25");
  // Dot-segments would be resolved away by the URL parser: "/sessions/../"
  // would become "/" and reach another endpoint.
  EXPECT_EQ(build_path("/sessions/{}/", ".."), "/sessions/%2E%2E/");
  EXPECT_EQ(build_path("/sessions/{}/", "."), "/sessions/%2E/");
  EXPECT_EQ(build_path("/sessions/{}/", "..."), "/sessions/.../");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(rewrite_trials_path("/trials/abc/"), "/activities/abc/");
  EXPECT_EQ(rewrite_trials_path("/trialsx/trials"), "/activitiesx/activities");
  EXPECT_EQ(rewrite_trials_path("/sessions/1/"), "/sessions/1/");
  EXPECT_EQ(url_origin("HTTPS://Api.Example.com/x"), "https://api.example.com:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_NE(url_origin("http://a.example/"), url_origin("https://a.example/"));
}

// A URL taken to be on the base URL's origin without a parse must have that
// origin: anything that could move the authority or fail to parse is refused.
TEST(Url, PlainPathOnTheBaseUrl) {
  const std::string base = "http://127.0.0.1:8080/api/v2";
  struct Row {
    std::string url;
    bool plain;
  };
  const Row rows[] = {
      {base + "/sessions/a%20b/?page=2&x=1", true},
      {base + "//evil.example/x", true},
      {base + "/x:y@z/!$'()*+,;=~", true},
      {base, false},
      {base + "x/sessions/", false},
      {"http://127.0.0.1:80800/api/v2/x", false},
      {"http://127.0.0.1:8080/api/v3/x", false},
      {base + "/a#b", false},
      {base + "/a b", false},
      {base + "/a\\b", false},
      {base + "/a\r\nb", false},
      {base + "/\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_plain_path_on(base, row.url), row.plain) << row.url;
    if (row.plain) {
      EXPECT_EQ(url_origin(row.url), url_origin(base)) << row.url;
    }
  }
  EXPECT_TRUE(is_plain_path_on("https://Api.Example.com", "https://Api.Example.com/x"));
  EXPECT_FALSE(is_plain_path_on("https://api.example.com", "https://api.example.com.evil/x"));
  EXPECT_FALSE(is_plain_path_on("https://api.example.com", "https://api.example.com@evil/x"));
  EXPECT_FALSE(is_plain_path_on("", "/x"));
}

TEST(BaseUrl, OverrideRules) {
  EXPECT_EQ(*resolve_base_url(nullptr), "https://api.kinovel.com/api/v2");
  EXPECT_EQ(*resolve_base_url(""), "https://api.kinovel.com/api/v2");
  EXPECT_EQ(*resolve_base_url("https://staging.example.com/api/v2//"), "https://staging.example.com/api/v2");
  EXPECT_EQ(*resolve_base_url("http://127.0.0.1:9000/api/v2"), "http://127.0.0.1:9000/api/v2");
  EXPECT_EQ(*resolve_base_url("http://localhost:9000"), "http://localhost:9000");
  EXPECT_EQ(*resolve_base_url("http://[::1]:9000/api"), "http://[::1]:9000/api");
  for (const char* bad : {"http://example.com/api", "ftp://127.0.0.1/", "/relative", "not a url",
                          "https://user:secret@example.com/", "https://example.com/?q=1",
                          "http://127.example.com/"}) {
    auto r = resolve_base_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().rfind("Invalid KINOVEL_BASE_URL", 0), 0u) << bad;
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
}

TEST(CoreErrors, MessagesAndRetryEligibility) {
  struct Row {
    CoreError error;
    const char* message;
    bool retry;
  };
  const std::vector<Row> rows = {
      {CoreError::calibration(CalibrationFailure::NotEnoughCameras), "Calibration error: Not enough cameras", false},
      {CoreError::calibration(CalibrationFailure::CalibrationFailed), "Calibration error: Calibration failed", false},
      {CoreError::http(HttpFailureKind::Client, 404), "HTTP error: Client error (status 404)", false},
      {CoreError::http(HttpFailureKind::Server, 502), "HTTP error: Server error (status 502)", true},
      {CoreError::http(HttpFailureKind::UnexpectedStatus, 304), "HTTP error: Unexpected status code: 304", false},
      {CoreError::network(NetworkFailureKind::ConnectionLost), "Network error: Network connection lost", true},
      {CoreError::network(NetworkFailureKind::NotConnected), "Network error: Not connected to internet", true},
      {CoreError::network(NetworkFailureKind::Timeout), "Network error: Request timeout", true},
      {CoreError::network(NetworkFailureKind::CannotConnect), "Network error: Cannot connect to host", true},
      {CoreError::network(NetworkFailureKind::CannotFindHost), "Network error: Cannot find host", true},
      {CoreError::network(NetworkFailureKind::BadServerResponse), "Network error: Bad server response", false},
      {CoreError::network(NetworkFailureKind::AuthenticationRequired), "Network error: User authentication required", false},
      {CoreError::network(NetworkFailureKind::AuthenticationCancelled), "Network error: User cancelled authentication", false},
      {CoreError::network(NetworkFailureKind::Other, "boom {}"), "Network error: Other network error: boom {}", true},
      {CoreError::unexpected_response(), "Unexpected response from server", false},
      {CoreError::internal("x"), "Internal error: x", false},
      {CoreError::invalid_api_key(), "Invalid API key", false},
      {CoreError::invalid_input("bad"), "Invalid input: bad", false},
      {CoreError::unsupported(), "This operation is not supported", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.retry_eligible(), row.retry) << row.message;
  }
  EXPECT_EQ(classify_transport_failure(CURLE_OPERATION_TIMEDOUT, "t").message(), "Network error: Request timeout");
  EXPECT_EQ(classify_transport_failure(CURLE_COULDNT_RESOLVE_HOST, "r").message(), "Network error: Cannot connect to host");
  EXPECT_EQ(classify_transport_failure(CURLE_RECV_ERROR, "reset").message(), "Network error: Other network error: reset");
}

}  // namespace
}  // namespace kinovel
