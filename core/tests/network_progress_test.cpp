#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/request_functions.hpp"
#include "support/fake_service_suite.hpp"
#include "util/join.hpp"
#include "util/runtime.hpp"
#include "util/transfer_progress.hpp"

namespace kinovel {
namespace {

using nlohmann::json;
using testing::FakeServiceSuite;
using Snapshot = rt::TransferProgress::Snapshot;

constexpr std::int64_t kPiece = 64 * 1024;  // the fake streams body_size bodies in these

Expected<json, std::string> any_value(std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return unexpected(std::string("not JSON"));
  return value;
}

// Each task succeeds with nothing but whether its request did.
rt::Task<bool> download(const ServiceClient& client, std::string url) {
  co_return (co_await download_bytes(client, std::move(url), client.api_key)).has_value();
}
rt::Task<bool> post(const ServiceClient& client, std::string path, std::string body) {
  co_return (co_await json_request<json>(client, HttpMethod::Post, std::move(path), client.api_key,
                                         std::move(body), &any_value))
      .has_value();
}
rt::Task<std::vector<bool>> all(std::vector<rt::Task<bool>> tasks) {
  co_return co_await rt::join_all(std::move(tasks));
}

class TransferCounting : public FakeServiceSuite<::testing::TestWithParam<int>> {
 protected:
  void SetUp() override {
    FakeServiceSuite::SetUp();
    client_ = std::make_unique<ServiceClient>(fake_->base_url(), "kv_test");
    client_->retry_base_delay_ms = 1;
    // With and without the idle limit, which installs the progress callback on its own.
    auto made = rt::Runtime::create(rt::TransferLimits{std::chrono::milliseconds(GetParam())});
    ASSERT_TRUE(made.has_value());
    runtime_ = std::move(*made);
  }
  static void route(const std::string& method, const std::string& path, json responses) {
    fake_->route(json{{"method", method}, {"path", path}, {"responses", std::move(responses)}}.dump());
  }

  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_P(TransferCounting, SumsEveryTransferOfTheCallBothWays) {
  route("GET", "/api/v2/big", json::array({{{"status", 503}, {"body", "busy"}}, {{"body_size", 70000}}}));
  route("GET", "/api/v2/small", json::array({{{"body", std::string(1234, 'x')}}}));
  route("POST", "/api/v2/echo", json::array({{{"body", R"({"ok":true})"}}}));
  const std::string request_body = R"({"n":1})";

  rt::TransferProgress progress;
  EXPECT_EQ(runtime_->count_progress_into(&progress), nullptr);
  std::vector<rt::Task<bool>> tasks;
  tasks.push_back(download(*client_, fake_->base_url() + "/big"));
  tasks.push_back(download(*client_, fake_->base_url() + "/small"));
  tasks.push_back(post(*client_, "/echo", request_body));
  auto result = runtime_->block_on(all(std::move(tasks)));
  ASSERT_EQ(result.outcome, rt::RunOutcome::Completed);
  EXPECT_EQ(*result.value, (std::vector<bool>{true, true, true}));

  // The failed attempt's answer counts: bytes moved, not bytes kept.
  const std::int64_t moved = 4 + 70000 + 1234 + static_cast<std::int64_t>(request_body.size()) + 11;
  EXPECT_EQ(progress.snapshot(), (Snapshot{moved, moved}));

  // Once no longer counting, later transfers leave it alone.
  EXPECT_EQ(runtime_->count_progress_into(nullptr), &progress);
  auto again = runtime_->block_on(download(*client_, fake_->base_url() + "/small"));
  ASSERT_EQ(again.outcome, rt::RunOutcome::Completed);
  EXPECT_TRUE(*again.value);
  EXPECT_EQ(progress.snapshot(), (Snapshot{moved, moved}));
}

TEST_P(TransferCounting, AnAbandonedTransferCountsWhatItMoved) {
  const std::int64_t size = 40 * kPiece;
  route("GET", "/api/v2/slow", json::array({{{"body_size", size}, {"piece_delay_ms", 25}}}));

  rt::TransferProgress progress;
  runtime_->count_progress_into(&progress);
  std::vector<Snapshot> seen;
  auto result = runtime_->block_on(download(*client_, fake_->base_url() + "/slow"), [&] {
    seen.push_back(progress.snapshot());
    return seen.back().done > 0;
  });
  runtime_->count_progress_into(nullptr);
  ASSERT_EQ(result.outcome, rt::RunOutcome::Abandoned);

  // While it ran, the head's Content-Length was the total; once removed,
  // the transfer's size is what it moved.
  EXPECT_EQ(seen.back().total, size);
  const Snapshot end = progress.snapshot();
  EXPECT_GE(end.done, seen.back().done);
  EXPECT_LT(end.done, size);
  EXPECT_EQ(end.total, end.done);
}

TEST_P(TransferCounting, AnUploadKnowsItsSizeBeforeTheAnswerBegins) {
  // The fake reads the whole request, then waits before it answers.
  route("POST", "/api/v2/videos/", json::array({{{"status", 201}, {"body", "{}"}, {"delay_ms", 350}}}));
  const std::string video(300000, 'v');

  rt::TransferProgress progress;
  runtime_->count_progress_into(&progress);
  std::vector<Snapshot> seen;
  auto result = runtime_->block_on(
      upload_video(*client_, "/videos/", client_->api_key, "t", "d", "{}", video), [&] {
        seen.push_back(progress.snapshot());
        return false;
      });
  runtime_->count_progress_into(nullptr);
  ASSERT_EQ(result.outcome, rt::RunOutcome::Completed);
  ASSERT_TRUE(result.value->has_value());

  // Checks while the fake held its answer back saw the form (the video and
  // its fields) sent and its size as the total, before any answer byte.
  const Snapshot end = progress.snapshot();
  EXPECT_EQ(end.total, end.done);
  const Snapshot sent{end.done - 2, end.done - 2};
  EXPECT_GT(sent.done, static_cast<std::int64_t>(video.size()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), sent), seen.end());
}

INSTANTIATE_TEST_SUITE_P(IdleLimit, TransferCounting, ::testing::Values(0, 30000));

}  // namespace
}  // namespace kinovel
