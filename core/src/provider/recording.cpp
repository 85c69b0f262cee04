/*
 * Starts and stops recordings in a session. start_recording writes the settings and tags bodies up
 * front, asks the server to record a trial, then sends a settings patch and a tag request to that
 * trial, each only when there is something to send. The returned activity comes from the record
 * answer. stop_recording asks the server to stop the session's current recording and discards the
 * trial it answers with.
 */
#include "provider/recording.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"

namespace kinovel::provider {

namespace {

// The settings body, or nothing when there is no setting to send.
Expected<std::optional<std::string>, std::string> settings_body(const RecordingOptions& options) {
  // With neither option set, no body is produced and start_recording sends no settings patch.
  if (!options.framerate && !options.filter_frequency) return std::optional<std::string>{};
  nlohmann::json body = nlohmann::json::object();
  // Example: a framerate alone gives {"settings_framerate": <its wire text>} with no filter key.
  if (options.framerate) body["settings_framerate"] = std::string(enum_wire(*options.framerate));
  if (options.filter_frequency) body["settings_filter_frequency"] = filter_frequency_wire(*options.filter_frequency);
  auto text = models::write_json(body);
  if (!text) return unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// The tags body, or nothing when there are no tags.
Expected<std::optional<std::string>, std::string> tags_body(const std::vector<std::string>& tags) {
  if (tags.empty()) return std::optional<std::string>{};
  nlohmann::json body = nlohmann::json::object();
  // Example: tags {"a","b"} give {"trialNewTags":["a","b"]}.
  body["trialNewTags"] = tags;
  auto text = models::write_json(body);
  if (!text) return unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

rt::Task<CoreResult<Activity>> start_recording(const ServiceClient& client, std::string name,
                                               std::string session_id, RecordingOptions options) {
  // Both bodies are written first, so a value that cannot be written fails
  // before the recording starts.
  auto settings = settings_body(options);
  if (!settings) co_return unexpected(CoreError::internal(std::move(settings).error()));
  auto tags = tags_body(options.tags);
  if (!tags) co_return unexpected(CoreError::internal(std::move(tags).error()));

  // The name is percent-encoded for the query; the activity type is appended only when given, as
  // its numeric id.
  std::string path = build_path("/sessions/{}/record/", session_id) + "?name=" + encode_query_value(name);
  if (options.activity_type) path += "&activity_type=" + std::to_string(activity_type_id(*options.activity_type));
  auto trial = co_await get_json<models::TrialResponse>(client, std::move(path));
  if (!trial) co_return unexpected(std::move(trial).error());
  Activity activity = models::to_activity(std::move(*trial));

  const std::string trial_path = build_path("/trials/{}/", activity.id);
  // `settings` is known to hold a value here; the inner optional says whether there is a body to
  // send.
  if (*settings) {
    auto changed = co_await send_json<models::TrialResponse>(client, HttpMethod::Patch, trial_path,
                                                             std::move(**settings));
    // A failure here leaves the trial recorded on the server while the caller gets the error and
    // no activity.
    if (!changed) co_return unexpected(std::move(changed).error());
  }
  if (*tags) {
    auto tagged = co_await send_json<models::TrialResponse>(client, HttpMethod::Post,
                                                            trial_path + "modify_tags/", std::move(**tags));
    if (!tagged) co_return unexpected(std::move(tagged).error());
  }
  co_return activity;
}

rt::Task<CoreResult<void>> stop_recording(const ServiceClient& client, std::string session_id) {
  // The stop answer is decoded as a trial only to check that it is well formed; its content is
  // dropped.
  auto stopped = co_await get_json<models::TrialResponse>(client, build_path("/sessions/{}/stop/", session_id));
  if (!stopped) co_return unexpected(std::move(stopped).error());
  co_return CoreResult<void>{};
}

}  // namespace kinovel::provider
