/*
 * Declares the analysis calls. start_analysis posts a named trial to the analysis function for an
 * activity type and returns an Analysis handle, which analysis_status then polls until it reports
 * completed or failed. activity_metrics yields nothing rather than an error when a trial has no
 * metrics. subject_metrics takes optional start and end bounds that become query parameters.
 */
#pragma once
// Starting analyses, reading their state, and dashboard metrics.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/enums.hpp"
#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<Analysis>> start_analysis(const ServiceClient& client, ActivityType type,
                                              Activity trial, std::string session_id);
rt::Task<CoreResult<AnalysisStatus>> analysis_status(const ServiceClient& client, Analysis task);
rt::Task<CoreResult<std::optional<ActivityMetrics>>> activity_metrics(const ServiceClient& client,
                                                                      std::string activity_id);
rt::Task<CoreResult<std::vector<ActivityMetrics>>> subject_metrics(const ServiceClient& client,
                                                                   std::int32_t subject_id,
                                                                   std::optional<std::string> start,
                                                                   std::optional<std::string> end);

}  // namespace kinovel::provider
