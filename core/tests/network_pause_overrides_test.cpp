#include <gtest/gtest.h>

#include <string>

#include "network/pause_overrides.hpp"

namespace kinovel {
namespace {

TEST(PauseOverrides, UnsetLeavesTheRealPausesAndValuesReplaceThem) {
  ServiceClient client("http://127.0.0.1:1/api/v2", "kv_x");
  ASSERT_TRUE(apply_pause_overrides(client, nullptr, "").has_value());
  EXPECT_EQ(client.retry_base_delay_ms, 500u);
  EXPECT_EQ(client.poll_interval_ms, 1000u);

  ASSERT_TRUE(apply_pause_overrides(client, "5", nullptr).has_value());
  EXPECT_EQ(client.retry_base_delay_ms, 5u);
  EXPECT_EQ(client.poll_interval_ms, 1000u);
  ASSERT_TRUE(apply_pause_overrides(client, "", "0").has_value());
  EXPECT_EQ(client.retry_base_delay_ms, 5u);
  EXPECT_EQ(client.poll_interval_ms, 0u);
  ASSERT_TRUE(apply_pause_overrides(client, "60000", "60000").has_value());
  EXPECT_EQ(client.retry_base_delay_ms, 60'000u);
  EXPECT_EQ(client.poll_interval_ms, 60'000u);
}

TEST(PauseOverrides, AnythingButWholeMillisecondsUpToAMinuteIsRefusedAndChangesNothing) {
  for (const char* value : {"abc", "-1", "+1", "1.5", " 1", "1 ", "1e3", "60001", "99999999999999999999999"}) {
    for (const bool as_retry : {true, false}) {
      ServiceClient client("http://127.0.0.1:1/api/v2", "kv_x");
      // The other variable is valid, so a refusal must not half-apply.
      auto applied = as_retry ? apply_pause_overrides(client, value, "7") : apply_pause_overrides(client, "7", value);
      ASSERT_FALSE(applied.has_value()) << value;
      const std::string expected =
          std::string("Invalid ") + (as_retry ? kRetryDelayVariable : kPollIntervalVariable) + ": ";
      EXPECT_EQ(applied.error().rfind(expected, 0), 0u) << applied.error();
      EXPECT_EQ(client.retry_base_delay_ms, 500u) << value;
      EXPECT_EQ(client.poll_interval_ms, 1000u) << value;
    }
  }
}

}  // namespace
}  // namespace kinovel
