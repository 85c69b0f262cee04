#pragma once
// Activities (the server's trials): listing, fetching, renaming and
// re-tagging, deleting, tags, videos, and the processing status.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/enums.hpp"
#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/byte_buffer.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<std::vector<Activity>>> activity_list(const ServiceClient& client, std::string session_id);
rt::Task<CoreResult<std::vector<Activity>>> activities_for_subject(const ServiceClient& client,
                                                                   std::int32_t subject_id,
                                                                   std::uint32_t start_index,
                                                                   std::uint32_t count,
                                                                   ActivitySortOrder sort);
rt::Task<CoreResult<Activity>> fetch_activity(const ServiceClient& client, std::string activity_id);

struct ActivityUpdate {
  std::optional<std::vector<std::string>> add_tags;
  std::optional<std::vector<std::string>> remove_tags;
  std::optional<std::string> name;
};
rt::Task<CoreResult<Activity>> update_activity(const ServiceClient& client, Activity activity,
                                               ActivityUpdate update);
// The tag list after removing `remove` and appending the new entries of `add`.
std::vector<std::string> updated_tags(const std::vector<std::string>& current,
                                      const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove);

rt::Task<CoreResult<void>> delete_activity(const ServiceClient& client, Activity activity);
rt::Task<CoreResult<std::vector<ActivityTag>>> activity_tags(const ServiceClient& client);

// The downloadable bodies, in URL order; failed downloads are left out.
rt::Task<CoreResult<std::vector<ByteBuffer>>> videos_for_activity(const ServiceClient& client,
                                                                   Activity trial, VideoVersion version);
rt::Task<CoreResult<ActivityStatus>> activity_status(const ServiceClient& client, Activity trial);

}  // namespace kinovel::provider
