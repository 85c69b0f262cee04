/*
 * Wraps the server's analysis endpoints. start_analysis posts one trial, by name, to the invoke
 * path of the analysis function for an activity type. analysis_status maps the result endpoint's
 * HTTP status and task state onto a status variant. activity_metrics and subject_metrics read
 * metrics for one trial, or for one subject over an optional range. Failures come back as
 * CoreResult errors, and wire records are turned into model records by the models conversion
 * functions.
 */
#include "provider/analysis.hpp"

#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<Analysis>> start_analysis(const ServiceClient& client, ActivityType type,
                                              Activity trial, std::string session_id) {
  // The request picks trials by name, so a trial without one fails here, before any request is
  // sent.
  if (!trial.name) co_return unexpected(CoreError::internal("Trial has no name"));
  nlohmann::json body = nlohmann::json::object();
  body["session_id"] = session_id;
  // A one-element array, e.g. a trial named "walk1" gives "specific_trial_names": ["walk1"].
  body["specific_trial_names"] = nlohmann::json::array({*trial.name});
  auto text = models::write_json(body);
  if (!text) co_return unexpected(CoreError::internal(std::move(text).error()));
  // The id comes from the activity type, e.g. id 7 gives "/analysis-functions/7/invoke/".
  const std::string path =
      "/analysis-functions/" + std::to_string(analysis_function_id(type)) + "/invoke/";
  auto wire = co_await send_json<models::AnalysisResponse>(client, HttpMethod::Post, path, std::move(*text));
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return models::to_analysis(std::move(*wire));
}

rt::Task<CoreResult<AnalysisStatus>> analysis_status(const ServiceClient& client, Analysis task) {
  // status_request keeps the HTTP status next to an optional decoded record, so 202 can be told
  // apart from 200.
  auto answer = co_await status_request<models::AnalysisStatusResponse>(
      client, HttpMethod::Get, build_path("/analysis-result/{}/", task.id), client.api_key,
      std::nullopt, &models::decode<models::AnalysisStatusResponse>);
  if (!answer) co_return unexpected(std::move(answer).error());
  // 202 means the result is not ready yet, whatever the body holds.
  if (answer->status == 202) co_return AnalysisStatus{AnalysisStatusProcessing{}};
  // Any other status, or a 200 whose record is missing, is treated as an unexpected response.
  if (answer->status != 200 || !answer->record) co_return unexpected(CoreError::unexpected_response());
  switch (answer->record->state) {
    case AnalysisTaskState::processing: co_return AnalysisStatus{AnalysisStatusProcessing{}};
    case AnalysisTaskState::successfull: co_return AnalysisStatus{AnalysisStatusCompleted{}};
    case AnalysisTaskState::failed: co_return AnalysisStatus{AnalysisStatusFailed{}};
  }
  // Reached only for a state value outside the three handled enumerators.
  co_return unexpected(CoreError::unexpected_response());
}

rt::Task<CoreResult<std::optional<ActivityMetrics>>> activity_metrics(const ServiceClient& client,
                                                                      std::string activity_id) {
  auto wire = co_await get_json<models::ActivityMetricsResponse>(
      client, build_path("/trials/{}/metrics/", activity_id));
  if (!wire) {
    // A 404 means the trial has no metrics: this gives an empty optional, not an error, while
    // every other failure passes through.
    if (wire.error().is_client_status(404)) co_return std::optional<ActivityMetrics>{};
    co_return unexpected(std::move(wire).error());
  }
  co_return std::optional<ActivityMetrics>(models::to_activity_metrics(std::move(*wire)));
}

rt::Task<CoreResult<std::vector<ActivityMetrics>>> subject_metrics(const ServiceClient& client,
                                                                   std::int32_t subject_id,
                                                                   std::optional<std::string> start,
                                                                   std::optional<std::string> end) {
  std::string path = "/subjects/" + std::to_string(subject_id) + "/metrics/";
  // The values are encoded like any query value, so they cannot add parameters.
  char separator = '?';
  // The separator starts as '?' and becomes '&' after the first parameter, e.g. only end gives
  // "?end=B", and both give "?start=A&end=B".
  if (start) {
    path += separator + ("start=" + encode_query_value(*start));
    separator = '&';
  }
  if (end) path += separator + ("end=" + encode_query_value(*end));
  auto wires = co_await get_json<std::vector<models::ActivityMetricsResponse>>(client, std::move(path));
  if (!wires) co_return unexpected(std::move(wires).error());
  // Each wire record is converted with to_activity_metrics through convert_all.
  co_return convert_all(std::move(*wires), models::to_activity_metrics);
}

}  // namespace kinovel::provider
