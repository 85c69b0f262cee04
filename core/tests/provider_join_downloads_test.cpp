/*
 * Asks videos_for_activity for four videos from the fake service: two delayed successes, a 404 and
 * one with no URL. Only the two successes come back, in the activity's order, even though the
 * downloads run in parallel.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider/activities.hpp"
#include "support/fake_service.hpp"
#include "support/run.hpp"

namespace kinovel {
namespace {

using nlohmann::json;

TEST(Videos, ParallelDownloadsKeepOrderAndSkipFailures) {
  testing::FakeService fake;
  const std::string base = fake.origin();
  // Registers one GET path with a single scripted response.
  auto route = [&](const std::string& path, json response) {
    fake.route(json{{"method", "GET"}, {"path", path}, {"responses", json::array({response})}}.dump());
  };
  route("/media/v0", {{"body_size", 100000}, {"delay_ms", 100}});
  route("/media/v1", {{"status", 404}});
  route("/media/v3", {{"body", "third"}, {"delay_ms", 100}});
  ServiceClient client(fake.base_url(), "kv_test");
  // A 1 ms base delay keeps any retry waits short.
  client.retry_base_delay_ms = 1;
  Activity trial;
  trial.id = "t";
  for (const char* name : {"v0", "v1", "v3"}) {
    Video v;
    v.video = base + "/media/" + name;
    trial.videos.push_back(v);
  }
  // A default Video has an empty URL and, like the 404, adds no entry.
  trial.videos.push_back(Video{});
  auto videos = testing::run(provider::videos_for_activity(client, trial, VideoVersion::raw));
  ASSERT_TRUE(videos.has_value()) << videos.error().message();
  ASSERT_EQ(videos->size(), 2u);
  // The 100 000-byte body is the fake's repeating pattern, rebuilt here by pattern_bytes.
  EXPECT_EQ((*videos)[0].view(), testing::pattern_bytes(100000));
  EXPECT_EQ((*videos)[1].view(), "third");
}

}  // namespace
}  // namespace kinovel
