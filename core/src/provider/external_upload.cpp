/*
 * Checks a caller's list of tagged files against reserved tags, empty data, the size limit and
 * duplicate tags, then uploads each file as a result of one activity and reads the activity back.
 * check_external_files runs first, and nothing is sent if it reports an error. Each upload_file
 * task owns its file, so the buffer it uploads from stays alive for the whole request.
 * join_fail_fast gathers the tasks, and fetch_activity runs only after the join succeeds.
 */
#include "provider/external_upload.hpp"

#include <array>
#include <unordered_set>
#include <utility>
#include <variant>

#include "network/request_functions.hpp"
#include "provider/activities.hpp"
#include "util/join.hpp"

namespace kinovel::provider {

namespace {

// Tags rejected by exact match only; is_reserved_result_tag also rejects whole prefix and suffix
// families beyond these.
constexpr std::array<std::string_view, 14> kReservedTags{
    "video-sync",     "ik_results",         "main_settings",
    "opensim_model",  "session_metadata",   "marker_data",
    "pose_pickle",    "neutral-img",        "calibration_parameters",
    "visualizerTransforms-json",            "camera_mapping",
    "opensimAD_model", "calibration-img",   "calibration_parameters_options",
};

// "<before>'<tag>'<after>"
std::string tag_message(std::string_view before, std::string_view tag, std::string_view after) {
  std::string message;
  // The extra 2 is for the two quote characters, so the appends need no further allocation; ("tag
  // ", "imu", " is reserved") gives "tag 'imu' is reserved".
  message.reserve(before.size() + tag.size() + after.size() + 2);
  message.append(before).append(1, '\'').append(tag).append(1, '\'').append(after);
  return message;
}

// The file travels as a view of the caller's buffer, which `file` keeps alive
// until the upload has finished.
rt::Task<CoreResult<std::monostate>> upload_file(const ServiceClient& client, std::string trial_id,
                                                 ExternalResultFile file) {
  auto uploaded = co_await upload_result(client, "/results/", client.api_key, std::move(trial_id),
                                         file.tag, file.data.view(), "data." + file.extension);
  if (!uploaded) co_return unexpected(std::move(uploaded).error());
  co_return std::monostate{};
}

}  // namespace

bool is_reserved_result_tag(std::string_view tag) {
  for (std::string_view reserved : kReservedTags) {
    if (tag == reserved) return true;
  }
  // Example: "gait_report" and "imu_data" are reserved by suffix and "analysis_function_result:x"
  // by prefix, while "imu" and "report" pass.
  return tag.starts_with("analysis_function_result:") || tag.ends_with("_report") ||
         tag.ends_with("_data");
}

std::optional<CoreError> check_external_files(const std::vector<ExternalResultFile>& files) {
  if (files.empty()) return CoreError::invalid_input("files must not be empty");
  // Holds views into the tags of `files`, which stay valid because the vector is not changed while
  // the loop runs.
  std::unordered_set<std::string_view> seen;
  for (const ExternalResultFile& file : files) {
    const std::string_view tag = file.tag;
    // The rules are checked in this order and the first one broken is reported, so a file with a
    // reserved tag and empty data reports the tag.
    if (tag.empty()) return CoreError::invalid_input("Tagged variant must have a non-empty tag string");
    if (is_reserved_result_tag(tag)) return CoreError::invalid_input(tag_message("tag ", tag, " is reserved"));
    if (file.data.empty()) {
      return CoreError::invalid_input(tag_message("file data for tag ", tag, " must not be empty"));
    }
    if (file.data.size() > kMaxExternalFileBytes) {
      return CoreError::invalid_input(tag_message("file for tag ", tag, " exceeds the 100 MB per-file limit"));
    }
    // insert fails only on a repeated tag, so the first occurrence passes and the second is the
    // one reported.
    if (!seen.insert(tag).second) {
      return CoreError::invalid_input(
          tag_message("duplicate tag ", tag, ": each MotionDataType may appear at most once"));
    }
  }
  return std::nullopt;
}

rt::Task<CoreResult<Activity>> add_motion_data_to_activity(const ServiceClient& client,
                                                           std::string activity_id,
                                                           std::vector<ExternalResultFile> files) {
  // Validation comes before any request, so a list with one bad file uploads nothing.
  if (auto failure = check_external_files(files)) co_return unexpected(std::move(*failure));
  std::vector<rt::Task<CoreResult<std::monostate>>> uploads;
  uploads.reserve(files.size());
  for (ExternalResultFile& file : files) {
    // Each task gets its own copy of the activity id and takes ownership of its file, leaving the
    // elements of `files` moved-from.
    uploads.push_back(upload_file(client, activity_id, std::move(file)));
  }
  auto uploaded = co_await rt::join_fail_fast(std::move(uploads));
  if (!uploaded) co_return unexpected(std::move(uploaded).error());
  // The activity is read back only after every upload succeeded, so the answer reflects the new
  // results.
  co_return co_await fetch_activity(client, std::move(activity_id));
}

}  // namespace kinovel::provider
