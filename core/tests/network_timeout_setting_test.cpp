/*
 * Checks resolve_timeout, which reads a time-out in seconds written as plain decimal text and
 * gives whole milliseconds, or refuses the text with an error message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "network/service_client.hpp"

namespace kinovel {
namespace {

using std::chrono::milliseconds;

// Any fraction of a millisecond rounds up, so "1.0004" (1000.4 ms) gives 1001 and "0.0001" gives 1
// rather than 0; unset or empty text gives 300 000 ms, and huge values stop at 2^40 ms.
TEST(TimeoutSetting, SecondsBecomeMillisecondsRoundedUp) {
  const struct {
    const char* value;
    milliseconds expected;
  } rows[] = {
      {nullptr, milliseconds(300'000)},
      {"", milliseconds(300'000)},
      {"0", milliseconds(0)},
      {"0.000", milliseconds(0)},
      {"30", milliseconds(30'000)},
      {"2.5", milliseconds(2'500)},
      {".25", milliseconds(250)},
      {"7.", milliseconds(7'000)},
      {"0.0001", milliseconds(1)},     // never rounded down to "off"
      {"1.0004", milliseconds(1'001)},
      {"99999999999999999999999", milliseconds(std::int64_t{1} << 40)},  // capped
  };
  for (const auto& row : rows) {
    auto timeout = resolve_timeout(row.value);
    ASSERT_TRUE(timeout.has_value()) << (row.value ? row.value : "(unset)");
    EXPECT_EQ(*timeout, row.expected) << (row.value ? row.value : "(unset)");
  }
}

TEST(TimeoutSetting, AnythingButADecimalNumberIsRefused) {
  for (const char* value : {"abc", "-1", "+1", "1e3", "inf", "nan", " 1", "1 ", ".", "1.2.3", "1,5"}) {
    auto timeout = resolve_timeout(value);
    ASSERT_FALSE(timeout.has_value()) << value;
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(timeout.error().rfind("Invalid KINOVEL_TIMEOUT", 0), 0u) << value;
  }
}

}  // namespace
}  // namespace kinovel
