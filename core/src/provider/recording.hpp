#pragma once
// Recording an activity in a session: start (with optional settings and
// tags) and stop.

#include <optional>
#include <string>
#include <vector>

#include "models/enums.hpp"
#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

struct RecordingOptions {
  std::optional<ActivityType> activity_type;
  std::optional<Framerate> framerate;
  std::optional<FilterFrequency> filter_frequency;
  std::vector<std::string> tags;  // none: no tag request
};

// The new activity as the record answer describes it: the settings and tags
// sent afterwards are not reflected in it.
rt::Task<CoreResult<Activity>> start_recording(const ServiceClient& client, std::string name,
                                               std::string session_id, RecordingOptions options);

rt::Task<CoreResult<void>> stop_recording(const ServiceClient& client, std::string session_id);

}  // namespace kinovel::provider
