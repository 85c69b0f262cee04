#include "network/pause_overrides.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace kinovel {
namespace {

// A minute at most: the back-off doubles the base up to 16 times over, and no
// test needs a longer pause than the real ones.
constexpr std::uint64_t kLongestPauseMs = 60'000;

// The milliseconds `value` names, nullopt when unset, or the refusal.
Expected<std::optional<std::uint64_t>, std::string> parse_pause(const char* variable, const char* value) {
  if (!value || !*value) return std::optional<std::uint64_t>{};
  const std::string_view text(value);
  std::uint64_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms > kLongestPauseMs)
    return unexpected(std::string("Invalid ") + variable + ": expected whole milliseconds from 0 to 60000");
  return std::optional<std::uint64_t>(ms);
}

}  // namespace

Expected<void, std::string> apply_pause_overrides(ServiceClient& client, const char* retry_delay,
                                                  const char* poll_interval) {
  auto retry = parse_pause(kRetryDelayVariable, retry_delay);
  if (!retry) return unexpected(std::move(retry).error());
  auto poll = parse_pause(kPollIntervalVariable, poll_interval);
  if (!poll) return unexpected(std::move(poll).error());
  if (*retry) client.retry_base_delay_ms = **retry;
  if (*poll) client.poll_interval_ms = **poll;
  return {};
}

}  // namespace kinovel
