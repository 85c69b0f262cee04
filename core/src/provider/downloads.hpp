#pragma once
// Result downloads: motion files (optionally converted to CSV) and analysis
// outputs, fetched from the media URLs of an activity's results.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/enums.hpp"
#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<std::vector<MotionData>>> motion_data_for_activity(
    const ServiceClient& client, Activity trial, std::vector<MotionDataType> data_types);

rt::Task<CoreResult<std::vector<AnalysisData>>> analysis_data_for_activity(
    const ServiceClient& client, Activity trial, std::vector<AnalysisDataType> data_types);

// The activity type whose analysis produced the activity's results, if any
// can be told: its own type, an "analysis_function_result:N" tag, or a data tag.
std::optional<ActivityType> analysis_kind(const Activity& trial);

// The URL of the result file that the data type `type_name` is, byte for
// byte, if the activity has one; nothing for a type made from a file (a CSV
// converted from TRC or MOT, the metrics taken out of a JSON) or unknown.
std::optional<std::string> served_file_url(const Activity& trial, std::string_view type_name);

}  // namespace kinovel::provider
