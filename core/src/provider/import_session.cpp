/*
 * Imports activities recorded elsewhere into a new session for a subject. import_session decodes
 * the whole activity list first, then creates and configures the session, assigns the subject and
 * runs import_activity for each activity in document order, stopping at the first failure.
 * import_activity records a trial, patches its metadata and framerate, transfers all its videos
 * concurrently through transfer_video, which share one TransferProgress for reporting, then starts
 * processing. Neutral and calibration trials are stopped and polled by wait_for_trial until done,
 * and a trial that ends in error causes the whole session to be removed. The optional ImportReport
 * callback receives each status change along the way.
 */
#include "provider/import_session.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"
#include "util/join.hpp"
#include "util/sleep.hpp"

namespace kinovel::provider {

namespace {

constexpr std::string_view kDefaultActivityName = "Transferred Activity";

void report_status(const ImportReport& report, ImportStatus status) {
  // An empty std::function would throw when called, so a missing callback simply means no reports.
  if (report) report(status);
}

// Builds {key: value}, the one-member body used for every patch here.
nlohmann::json single_member(const char* key, nlohmann::json value) {
  nlohmann::json object = nlohmann::json::object();
  object[key] = std::move(value);
  return object;
}

// Sends `body` as JSON and decodes the answer as `Wire`, which is dropped.
template <class Wire>
rt::Task<CoreResult<void>> send_discarding(const ServiceClient& client, HttpMethod method,
                                           std::string path, nlohmann::json body) {
  // A body that cannot be written fails as an internal error before any request is sent.
  auto text = models::write_json(body);
  if (!text) co_return unexpected(CoreError::internal(std::move(text).error()));
  auto answer = co_await send_json<Wire>(client, method, std::move(path), std::move(*text));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Expected<void, CoreError>{};
}

rt::Task<CoreResult<void>> patch_trial(const ServiceClient& client, std::string trial_id,
                                       nlohmann::json body) {
  return send_discarding<models::TrialResponse>(client, HttpMethod::Patch,
                                                build_path("/trials/{}/", trial_id), std::move(body));
}

// What the transfers of one activity share.
struct TransferProgress {
  std::string trial_name;
  std::uint64_t total = 0;
  std::uint64_t uploaded = 0;  // one report per value: the runtime is single-threaded
  ImportReport report;
};

// Moves one video from its URL to the trial. The URL is the caller's: it is
// fetched without the API key, and only over http or https.
rt::Task<CoreResult<std::monostate>> transfer_video(const ServiceClient& client,
                                                    models::ImportVideo video, std::string trial_id,
                                                    std::shared_ptr<TransferProgress> progress) {
  // The parameters text is produced before the download, so unusable parameters fail without
  // fetching any bytes.
  auto parameters = video_parameters_text(video.parameters);
  if (!parameters) co_return unexpected(CoreError::internal(std::move(parameters).error()));
  // std::nullopt instead of client.api_key: the key is not sent to the caller's URL.
  auto bytes = co_await download_bytes(client, std::move(video.video), std::nullopt);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto uploaded = co_await upload_video(client, "/videos/", client.api_key, std::move(trial_id),
                                        std::move(video.device_id), std::move(*parameters),
                                        bytes->view());
  if (!uploaded) co_return unexpected(std::move(uploaded).error());
  // Counts completions, not positions: with three videos the reports read 1 of 3, 2 of 3, 3 of 3
  // in whatever order the uploads finish, after import_activity's initial 0 of 3.
  ++progress->uploaded;
  report_status(progress->report,
                ImportStatusUploadingVideo{progress->trial_name, progress->uploaded, progress->total});
  co_return std::monostate{};
}

// Polls a stopped trial until the server has processed it. A trial in error
// takes the whole new session with it.
rt::Task<CoreResult<void>> wait_for_trial(const ServiceClient& client, std::string session_id,
                                          std::string trial_id, std::string trial_name) {
  const std::string path = build_path("/trials/{}/", trial_id);
  // Only "done" and "error" end the loop; any other status waits one poll interval and asks again.
  for (;;) {
    auto trial = co_await get_json<models::TrialResponse>(client, path);
    if (!trial) co_return unexpected(std::move(trial).error());
    if (trial->status == "done") co_return Expected<void, CoreError>{};
    if (trial->status == "error") {
      // Best effort: whatever the removal answers, the import fails the same way.
      (void)co_await send_json<models::Nothing>(
          client, HttpMethod::Post, build_path("/sessions/{}/permanent_remove/", session_id), "null");
      co_return unexpected(CoreError::internal("Trial '" + trial_name + "' processing failed"));
    }
    co_await rt::sleep_ms(client.poll_interval_ms);
  }
}

rt::Task<CoreResult<void>> import_activity(const ServiceClient& client, std::string session_id,
                                           models::ImportActivity activity,
                                           std::optional<std::string> framerate,
                                           ImportReport report) {
  const std::string name = effective_activity_name(activity.name);
  // The name goes into the query, so it is percent-encoded; the activity type is added only when
  // given, as its numeric id.
  std::string record_path =
      build_path("/sessions/{}/record/", session_id) + "?name=" + encode_query_value(name);
  if (activity.activity_type) {
    record_path += "&activity_type=" + std::to_string(activity_type_id(*activity.activity_type));
  }
  auto recorded = co_await get_json<models::TrialResponse>(client, std::move(record_path));
  if (!recorded) co_return unexpected(std::move(recorded).error());
  const Activity trial = models::to_activity(std::move(*recorded));

  // A JSON null counts as no metadata, so it is not sent.
  if (activity.meta && !activity.meta->is_null()) {
    auto patched = co_await patch_trial(client, trial.id, single_member("meta", std::move(*activity.meta)));
    if (!patched) co_return unexpected(std::move(patched).error());
  }
  // The framerate patch needs both an activity type and a framerate text from the session
  // metadata; the filter frequency is then reset to "default" in the same request.
  if (activity.activity_type && framerate) {
    nlohmann::json body = single_member("settings_framerate", *framerate);
    body["settings_filter_frequency"] = "default";
    auto patched = co_await patch_trial(client, trial.id, std::move(body));
    if (!patched) co_return unexpected(std::move(patched).error());
  }

  auto progress = std::make_shared<TransferProgress>();
  progress->trial_name = name;
  progress->total = activity.videos.size();
  progress->report = report;
  // Reports 0 of total before any transfer starts, so the caller sees the trial name and video
  // count even while the first download is in progress.
  report_status(report, ImportStatusUploadingVideo{name, 0, progress->total});
  std::vector<rt::Task<CoreResult<std::monostate>>> transfers;
  transfers.reserve(activity.videos.size());
  for (auto& video : activity.videos) {
    transfers.push_back(transfer_video(client, std::move(video), trial.id, progress));
  }
  // Processing is started only after every video has reached the trial.
  auto transferred = co_await rt::join_fail_fast(std::move(transfers));
  if (!transferred) co_return unexpected(std::move(transferred).error());

  // Pauses one poll interval between the last upload and the status change.
  co_await rt::sleep_ms(client.poll_interval_ms);
  const bool wait = is_waited_for_trial(name);
  // Example: "Calibration" is patched to "stopped" and waited for, while "Walk" is patched to
  // "reprocess" and the import moves on to the next activity at once.
  auto started = co_await patch_trial(client, trial.id, single_member("status", wait ? "stopped" : "reprocess"));
  if (!started) co_return unexpected(std::move(started).error());
  if (!wait) co_return Expected<void, CoreError>{};

  report_status(report, ImportStatusProcessing{});
  co_return co_await wait_for_trial(client, std::move(session_id), trial.id, name);
}

// Applies the caller's settings, or their metadata; gives the framerate text
// the metadata carries, if any.
rt::Task<CoreResult<std::optional<std::string>>> configure_imported_session(
    const ServiceClient& client, std::string session_id,
    std::optional<SessionSettings> session_config, std::optional<std::string> session_meta_json) {
  // Without metadata, the caller's settings (or a session with only the default filter frequency)
  // are applied, and no framerate is returned, so import_activity skips its framerate patch.
  if (!session_meta_json) {
    SessionSettings settings;
    if (session_config) {
      settings = std::move(*session_config);
    } else {
      settings.filter_frequency = FilterFrequencyDefault{};
    }
    // Overwrites any session_id the caller's settings carried, so the settings always target the
    // new session.
    settings.session_id = std::move(session_id);
    auto configured = co_await configure_session(client, std::move(settings));
    if (!configured) co_return unexpected(std::move(configured).error());
    co_return std::optional<std::string>{};
  }
  // Metadata that is not valid JSON fails before the session is patched.
  auto meta = models::decode<nlohmann::json>(*session_meta_json);
  if (!meta) co_return unexpected(CoreError::internal("Invalid session_meta_json: " + meta.error()));
  normalise_session_meta(*meta);
  // Read before the metadata is moved into the request body below.
  std::optional<std::string> framerate = meta_framerate(*meta);
  auto patched = co_await send_discarding<models::SessionResponse>(
      client, HttpMethod::Patch, build_path("/sessions/{}/", session_id),
      single_member("meta", std::move(*meta)));
  if (!patched) co_return unexpected(std::move(patched).error());
  co_return framerate;
}

}  // namespace

std::string effective_activity_name(const std::optional<std::string>& name) {
  return name ? *name : std::string(kDefaultActivityName);
}

// Example: "Neutral" and "CALIBRATION" match; "neutral " fails the length check and "neutral
// trial" fails too, since the whole name must match.
bool is_waited_for_trial(std::string_view name) {
  // Compared after lower-casing. Of all of Unicode only the ASCII capitals
  // (and the Kelvin sign, which lower-cases to "k") lower-case to ASCII
  // letters, so an ASCII case-insensitive comparison is the full one here.
  auto equals_lower = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = name[i];
      // Only ASCII capitals are lowered; any other byte is compared unchanged and can never equal
      // a letter of the two words.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return equals_lower("neutral") || equals_lower("calibration");
}

void normalise_session_meta(nlohmann::json& meta) {
  // Metadata that is not an object, or whose "settings" is missing or not an object, is left as it
  // is.
  if (!meta.is_object()) return;
  auto settings = meta.find("settings");
  if (settings == meta.end() || !settings->is_object()) return;
  // Example: {"settings":{"augmentermodel":"x","datasharing":"y"}} becomes
  // {"settings":{"coreengine":"x"}}; an existing "coreengine" is overwritten by the moved value.
  if (auto augmenter = settings->find("augmentermodel"); augmenter != settings->end()) {
    nlohmann::json value = std::move(*augmenter);
    settings->erase(augmenter);
    (*settings)["coreengine"] = std::move(value);
  }
  // Erasing by key does nothing when the key is absent.
  settings->erase("datasharing");
}

std::optional<std::string> meta_framerate(const nlohmann::json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto settings = meta.find("settings");
  if (settings == meta.end() || !settings->is_object()) return std::nullopt;
  auto framerate = settings->find("framerate");
  // A framerate given as a number, such as 60, yields nothing, so no framerate patch follows.
  if (framerate == settings->end() || !framerate->is_string()) return std::nullopt;
  return framerate->get<std::string>();
}

Expected<std::string, std::string> video_parameters_text(const nlohmann::json& parameters) {
  // A string is returned without JSON quotes: "abc" gives abc, while {"a":1} gives its JSON text.
  if (parameters.is_string()) return parameters.get<std::string>();
  return models::write_json(parameters);
}

rt::Task<CoreResult<Session>> import_session(const ServiceClient& client, ImportRequest request,
                                             ImportReport report) {
  // The whole list is decoded before the session is created, so invalid JSON leaves nothing on the
  // server.
  auto activities = models::decode<std::vector<models::ImportActivity>>(request.activities_json);
  if (!activities) {
    co_return unexpected(CoreError::internal("Invalid activities JSON: " + activities.error()));
  }

  report_status(report, ImportStatusCreatingSession{});
  // create_session already applies default settings; configure_imported_session below then applies
  // the caller's settings or metadata over them.
  auto session = co_await create_session(client);
  if (!session) co_return unexpected(std::move(session).error());
  const std::string session_id = session->id;
  report_status(report, ImportStatusCreatedSession{session_id});

  auto framerate = co_await configure_imported_session(client, session_id,
                                                       std::move(request.session_config),
                                                       std::move(request.session_meta_json));
  if (!framerate) co_return unexpected(std::move(framerate).error());

  auto assigned = co_await get_json<models::SessionResponse>(
      client, build_path("/sessions/{}/set_subject/", session_id) +
                  "?subject_id=" + std::to_string(request.subject_id));
  if (!assigned) co_return unexpected(std::move(assigned).error());

  // Activities are imported one at a time in document order; the first failure ends the import and
  // leaves the session with the activities imported so far.
  for (auto& activity : *activities) {
    auto imported = co_await import_activity(client, session_id, std::move(activity), *framerate, report);
    if (!imported) co_return unexpected(std::move(imported).error());
  }
  // Fetched again at the end so the result describes the session with all its trials.
  co_return co_await get_session(client, session_id);
}

}  // namespace kinovel::provider
