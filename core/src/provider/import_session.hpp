#pragma once
// Session import: a JSON document describes activities recorded elsewhere
// (name, type, metadata, one video URL per camera). The import creates and
// configures a new session for a subject, records one trial per activity,
// moves every video from its URL to the new trial, starts the server's
// processing, waits for neutral and calibration trials to finish, and
// returns the new session as the server then describes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "provider/sessions.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

// Receives each progress report, on the thread running the operation. May be
// empty (nothing is reported).
using ImportReport = std::function<void(const ImportStatus&)>;

struct ImportRequest {
  std::string activities_json;  // a JSON array of activities
  std::int32_t subject_id = 0;
  // Settings for the new session (its `session_id` is filled in by the
  // import); none: the session defaults. Ignored when metadata is given.
  std::optional<SessionSettings> session_config;
  std::optional<std::string> session_meta_json;  // one JSON value
};

rt::Task<CoreResult<Session>> import_session(const ServiceClient& client, ImportRequest request,
                                             ImportReport report);

// The name an activity is recorded and reported under.
std::string effective_activity_name(const std::optional<std::string>& name);

// Neutral-pose and calibration trials are stopped and waited for; every
// other trial is sent for reprocessing.
bool is_waited_for_trial(std::string_view effective_name);

// Session metadata as the service expects it: in the "settings" object,
// "augmentermodel" is renamed "coreengine" and "datasharing" is dropped.
void normalise_session_meta(nlohmann::json& meta);

// "settings"."framerate" of normalised metadata, when it is a string.
std::optional<std::string> meta_framerate(const nlohmann::json& meta);

// The "parameters" form field of a video: a string's content, anything else
// as compact JSON text.
Expected<std::string, std::string> video_parameters_text(const nlohmann::json& parameters);

}  // namespace kinovel::provider
