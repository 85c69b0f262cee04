#pragma once
// Attaching files recorded outside the service (sensor data, ...) to an
// activity: each file becomes one result of the activity under the caller's
// tag. The whole list is checked before anything is sent; the files are then
// uploaded concurrently and the activity is read back with its new results.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

// Largest file accepted, in bytes (100 MiB).
inline constexpr std::size_t kMaxExternalFileBytes = 104857600;

rt::Task<CoreResult<Activity>> add_motion_data_to_activity(const ServiceClient& client,
                                                           std::string activity_id,
                                                           std::vector<ExternalResultFile> files);

// Tags the service keeps for its own results.
bool is_reserved_result_tag(std::string_view tag);

// The invalid-input error for the first rule the list breaks, if any.
std::optional<CoreError> check_external_files(const std::vector<ExternalResultFile>& files);

}  // namespace kinovel::provider
