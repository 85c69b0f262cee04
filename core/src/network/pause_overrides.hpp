#pragma once
// Private overrides of the SDK's two fixed pauses: the retry back-off's base
// delay and the pause of every polling loop. The service object's constructor
// reads them from the environment. They exist for the project's own tests,
// which would otherwise spend most of their time waiting out seconds-long
// pauses; they are not part of the SDK's documented settings.

#include <cstdint>
#include <string>

#include "network/service_client.hpp"
#include "util/expected.hpp"

namespace kinovel {

inline constexpr const char* kRetryDelayVariable = "_KINOVEL_RETRY_DELAY_MS";
inline constexpr const char* kPollIntervalVariable = "_KINOVEL_POLL_INTERVAL_MS";

// Sets `client`'s retry base delay and polling pause from the two variables'
// values (nullptr or empty: left as they are). A value is a whole number of
// milliseconds up to a minute; anything else is refused with a message that
// starts with "Invalid " and the variable's name, and `client` is unchanged.
Expected<void, std::string> apply_pause_overrides(ServiceClient& client, const char* retry_delay,
                                                  const char* poll_interval);

}  // namespace kinovel
