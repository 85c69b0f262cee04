#pragma once
// The JSON records of the service API, member for member as the server sends
// them (C++ member names follow the JSON keys), except the session tree below.
// Decoding rules live in decode.hpp; conversion to the domain records in
// wire_conversion.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/activity.hpp"
#include "models/activity_type.hpp"
#include "models/session.hpp"
#include "models/server_states.hpp"

namespace kinovel::models {

struct ActivityTypeResponse {
  std::uint32_t id = 0;
};

// The session tree is read straight into its domain records (activity.hpp,
// session.hpp): a large list answer is then built once instead of being
// built as wire records and moved member by member. wire_schema.hpp maps the
// wire's keys to their members ("trials" is `Session::activities`, a
// result's "trial" is `ActivityResult::activity`, ...); a video's "device_id"
// is checked and not kept, and an activity's {"id": n} type is kept as the
// ActivityType of that id (absent for an unknown one).
using VideoResponse = Video;
using ResultResponse = ActivityResult;
using TrialResponse = Activity;
using SessionResponse = Session;

struct SubjectResponse {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<double> weight;
  std::optional<double> height;
  std::optional<std::int32_t> age;
  std::optional<std::int32_t> birth_year;
  std::optional<std::string> gender;        // any string; mapped on conversion
  std::optional<std::string> sex_at_birth;  // any string; mapped on conversion
  std::string characteristics;              // empty when absent
};

struct SubjectListResponse {
  std::vector<SubjectResponse> subjects;
};

struct PaginatedTrialResponse {
  std::uint32_t count = 0;
  std::vector<TrialResponse> results;
};

// A single activity comes either wrapped as {"data": <trial>} or bare.
struct MaybeWrappedTrialResponse {
  TrialResponse trial;
  bool wrapped = false;  // which shape matched
};

struct ActivityTagResponse {
  std::string name;
  std::string display_name;
};

struct ProgressInfo {
  std::int32_t percent = 0;
  std::string message;
};

struct SessionStatusResponse {
  std::string status;
  std::optional<std::string> trial;
  std::int32_t framerate = 0;
  std::optional<std::string> new_session_url;  // "newSessionUrl"
  std::int32_t n_cameras_connected = 0;
  std::int32_t n_videos_uploaded = 0;
  std::optional<ProgressInfo> progress_info;
};

// Also the neutral-image answer, which has the same shape.
struct CalibrationImgResponse {
  RecordingState status = RecordingState::recording;
  // Image URLs; absent for null, an empty array, or a single text.
  std::optional<std::vector<std::string>> img;
};
using NeutralImgResponse = CalibrationImgResponse;

struct CalibratedCamerasResponse {
  std::int32_t data = 0;
};

struct AnalysisResponse {
  std::string task_id;
};

struct AnalysisStatusResult {
  std::optional<std::string> tag;
};

struct AnalysisStatusResponse {
  AnalysisTaskState state = AnalysisTaskState::processing;
  std::optional<AnalysisStatusResult> result;
};

struct AsyncDownloadResponse {
  std::string task_id;
};

struct ArchiveReadyResponse {
  std::string url;
};

struct MetricResponse {
  std::string name;
  std::optional<std::string> description;
  std::optional<double> value;
  bool bilateral = false;
  std::optional<double> value_left;
  std::optional<double> value_right;
};

struct MetricsGroupResponse {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<MetricResponse> metrics;
};

struct ActivityMetricsResponse {
  std::string activity_id;
  std::int32_t activity_type_id = 0;
  std::vector<MetricsGroupResponse> groups;
};

// Session import input, from user-supplied JSON text.
struct ImportVideo {
  std::string video;  // URL to fetch the video from
  std::string device_id;
  nlohmann::json parameters;  // carried unchanged (may be null)
};

struct ImportActivity {
  std::optional<std::string> name;
  std::optional<ActivityType> activity_type;  // by its name
  std::optional<nlohmann::json> meta;         // absent or null: none
  std::vector<ImportVideo> videos;
};

// An answer that is read and then ignored: any JSON value, null included.
struct Nothing {};

}  // namespace kinovel::models
