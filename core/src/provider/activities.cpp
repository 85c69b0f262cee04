/*
 * Activity operations against the service's trials routes: listing, fetching, changing tags and
 * name, deleting, downloading videos and working out a status. Each coroutine awaits a fetch
 * helper with the shared ServiceClient, returns any error unchanged, and converts wire models into
 * the SDK's Activity types. The status check chains several requests: it fetches the activity
 * again, then, depending on its status string, the analysis task or the session's upload counts.
 */
#include "provider/activities.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"
#include "network/request_log.hpp"
#include "network/url.hpp"
#include "provider/analysis.hpp"
#include "provider/fetch.hpp"
#include "provider/sessions.hpp"
#include "util/join.hpp"

namespace kinovel::provider {

namespace {

// A delete answers 204 or a JSON null body.
Expected<models::Nothing, std::string> null_only(std::string& body) {
  // Decoded as generic JSON; a decode error's text is passed on as the error.
  auto value = models::decode<nlohmann::json>(body);
  if (!value) return unexpected(std::move(value).error());
  if (!value->is_null()) return unexpected(std::string("expected null"));
  return models::Nothing{};
}

// Serializes the body before anything is sent; a write failure becomes an internal error and no
// request is made.
rt::Task<CoreResult<models::MaybeWrappedTrialResponse>> post_trial_change(const ServiceClient& client,
                                                                          std::string path,
                                                                          nlohmann::json body) {
  auto text = models::write_json(body);
  if (!text) co_return unexpected(CoreError::internal(std::move(text).error()));
  co_return co_await send_json<models::MaybeWrappedTrialResponse>(client, HttpMethod::Post,
                                                                 std::move(path), std::move(*text));
}

}  // namespace

rt::Task<CoreResult<std::vector<Activity>>> activity_list(const ServiceClient& client, std::string session_id) {
  // A single session request; the list is whatever activities that session response carries.
  auto session = co_await get_session(client, std::move(session_id));
  if (!session) co_return unexpected(std::move(session).error());
  co_return std::move(session->activities);
}

// Example: subject 7, start 20, count 10 gives
// "/trials/?subject_id=7&offset=20&limit=10&created_at=desc"; the values are integers, so nothing
// needs encoding.
rt::Task<CoreResult<std::vector<Activity>>> activities_for_subject(const ServiceClient& client,
                                                                   std::int32_t subject_id,
                                                                   std::uint32_t start_index,
                                                                   std::uint32_t count,
                                                                   ActivitySortOrder) {
  // The order is always the server's newest-first; the sort argument is only validated.
  const std::string path = "/trials/?subject_id=" + std::to_string(subject_id) +
                           "&offset=" + std::to_string(start_index) +
                           "&limit=" + std::to_string(count) + "&created_at=desc";
  auto page = co_await get_json<models::PaginatedTrialResponse>(client, path);
  if (!page) co_return unexpected(std::move(page).error());
  co_return convert_all(std::move(page->results), models::to_activity);
}

rt::Task<CoreResult<Activity>> fetch_activity(const ServiceClient& client, std::string activity_id) {
  // build_path encodes the id as one segment, so an id containing '/' or equal to ".." cannot
  // change the route.
  auto wire = co_await get_json<models::TrialResponse>(client, build_path("/trials/{}/", activity_id));
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return models::to_activity(std::move(*wire));
}

// Keeps current order minus removed tags, then appends added ones not already present. An add wins
// over a remove: current {a,b}, add {b,c}, remove {b} gives {a,b,c}. Duplicates within add
// collapse; duplicates already in current are kept.
std::vector<std::string> updated_tags(const std::vector<std::string>& current,
                                      const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) {
  std::vector<std::string> tags;
  for (const auto& tag : current) {
    if (std::find(remove.begin(), remove.end(), tag) == remove.end()) tags.push_back(tag);
  }
  for (const auto& tag : add) {
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

rt::Task<CoreResult<Activity>> update_activity(const ServiceClient& client, Activity activity,
                                               ActivityUpdate update) {
  const std::vector<std::string> add = update.add_tags.value_or(std::vector<std::string>{});
  const std::vector<std::string> remove = update.remove_tags.value_or(std::vector<std::string>{});
  // Empty add and remove lists count as no change; with no name either, no request is sent and the
  // activity comes back as given.
  const bool tag_change = !add.empty() || !remove.empty();
  if (!tag_change && !update.name) co_return activity;

  std::vector<rt::Task<CoreResult<models::MaybeWrappedTrialResponse>>> requests;
  if (tag_change) {
    nlohmann::json body = nlohmann::json::object();
    // The complete new tag list is sent, worked out from the caller's copy of activity.tags rather
    // than a fresh fetch.
    body["trialNewTags"] = updated_tags(activity.tags, add, remove);
    requests.push_back(post_trial_change(client, build_path("/trials/{}/modify_tags/", activity.id),
                                         std::move(body)));
  }
  if (update.name) {
    nlohmann::json body = nlohmann::json::object();
    body["trialNewName"] = *update.name;
    requests.push_back(post_trial_change(client, build_path("/trials/{}/rename/", activity.id),
                                         std::move(body)));
  }
  // Both together when both are asked for; the rename (last) answer is used.
  auto answers = co_await rt::join_fail_fast(std::move(requests));
  if (!answers) co_return unexpected(std::move(answers).error());
  co_return models::to_activity(std::move(answers->back().trial));
}

rt::Task<CoreResult<void>> delete_activity(const ServiceClient& client, Activity activity) {
  // null_only is passed as the decoder, so a non-null JSON body fails the delete.
  auto answer = co_await json_request<models::Nothing>(
      client, HttpMethod::Delete, build_path("/trials/{}/", activity.id), client.api_key,
      std::nullopt, &null_only);
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Expected<void, CoreError>{};
}

rt::Task<CoreResult<std::vector<ActivityTag>>> activity_tags(const ServiceClient& client) {
  // A fixed path with no values to encode.
  auto wires = co_await get_json<std::vector<models::ActivityTagResponse>>(client, "/activity-types/");
  if (!wires) co_return unexpected(std::move(wires).error());
  co_return convert_all(std::move(*wires), models::to_activity_tag);
}

rt::Task<CoreResult<std::vector<ByteBuffer>>> videos_for_activity(const ServiceClient& client,
                                                                   Activity trial, VideoVersion version) {
  std::vector<std::string> urls;
  // Raw takes each video's own URL; otherwise only result media tagged "video-sync", in result
  // order.
  if (version == VideoVersion::raw) {
    for (const auto& v : trial.videos) {
      if (v.video) urls.push_back(*v.video);
    }
  } else {
    for (const auto& r : trial.results) {
      if (r.tag && *r.tag == "video-sync" && r.media) urls.push_back(*r.media);
    }
  }
  std::vector<rt::Task<CoreResult<ByteBuffer>>> downloads;
  downloads.reserve(urls.size());
  for (const auto& url : urls) downloads.push_back(download_bytes(client, url, client.api_key));
  // Waits for every download; one failure does not stop the others.
  auto bodies = co_await rt::join_all(std::move(downloads));
  std::vector<ByteBuffer> videos;
  videos.reserve(bodies.size());
  // bodies[i] lines up with urls[i]; failed downloads are logged and skipped, so the result may be
  // shorter than urls and positions shift.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i]) {
      videos.push_back(std::move(*bodies[i]));
    } else {
      log_left_out("Video", {}, urls[i], client.base_origin, bodies[i].error());
    }
  }
  co_return videos;
}

rt::Task<CoreResult<ActivityStatus>> activity_status(const ServiceClient& client, Activity trial) {
  // Works from a fresh copy of the activity, not the passed-in one, so a stale status in the
  // argument has no effect.
  auto fetched = co_await fetch_activity(client, trial.id);
  if (!fetched) co_return unexpected(std::move(fetched).error());
  const Activity& activity = *fetched;
  const std::string& status = activity.status;

  // With no activity type it is ready at once; otherwise the analysis task for this trial decides,
  // and a 404 for that task reads as still processing.
  if (status == "done" || status == "no_data") {
    if (!activity.activity_type) co_return ActivityStatus{ActivityStatusReady{}};
    const std::string path = "/analysis-functions/" +
                             std::to_string(analysis_function_id(*activity.activity_type)) +
                             build_path("/task-for-trial/{}/", activity.id);
    auto task = co_await get_json<models::AnalysisResponse>(client, path);
    if (!task) {
      if (task.error().is_client_status(404)) co_return ActivityStatus{ActivityStatusProcessing{}};
      co_return unexpected(std::move(task).error());
    }
    Analysis analysis = models::to_analysis(std::move(*task));
    auto state = co_await analysis_status(client, analysis);
    // Only a processing analysis reports analyzing; any other analysis state reports ready.
    if (state && std::holds_alternative<AnalysisStatusProcessing>(*state))
      co_return ActivityStatus{ActivityStatusAnalyzing{std::move(analysis)}};
    co_return ActivityStatus{ActivityStatusReady{}};
  }
  if (status == "error") co_return ActivityStatus{ActivityStatusFailed{}};
  // When every video already has a URL, or there are no videos, it is processing; otherwise the
  // session's counts of uploaded videos and connected cameras are reported.
  if (status == "stopped" || status == "processing") {
    const bool missing_video = std::any_of(activity.videos.begin(), activity.videos.end(),
                                           [](const Video& v) { return !v.video; });
    if (!missing_video) co_return ActivityStatus{ActivityStatusProcessing{}};
    auto session = co_await get_json<models::SessionStatusResponse>(
        client, build_path("/sessions/{}/status/", activity.session));
    if (!session) co_return unexpected(std::move(session).error());
    co_return ActivityStatus{ActivityStatusUploading{session->n_videos_uploaded, session->n_cameras_connected}};
  }
  // Any other status string is taken as processing.
  co_return ActivityStatus{ActivityStatusProcessing{}};
}

}  // namespace kinovel::provider
