#pragma once
// Wire records to domain records. These never fail: unknown strings and ids
// degrade to `no_response` and absent.

#include <string>
#include <string_view>

#include "models/activity.hpp"
#include "models/metrics.hpp"
#include "models/session.hpp"
#include "models/subject.hpp"
#include "models/task_handles.hpp"
#include "models/wire_records.hpp"

namespace kinovel::models {

Session to_session(SessionResponse&& wire);
Activity to_activity(TrialResponse&& wire);
Video to_video(VideoResponse&& wire);
ActivityResult to_activity_result(ResultResponse&& wire);
Subject to_subject(SubjectResponse&& wire);
ActivityTag to_activity_tag(ActivityTagResponse&& wire);
Analysis to_analysis(AnalysisResponse&& wire);
Archive to_archive(AsyncDownloadResponse&& wire);
ActivityMetrics to_activity_metrics(ActivityMetricsResponse&& wire);
Metric to_metric(MetricResponse&& wire);

// Exact, case-sensitive; anything else is no_response.
Gender gender_from_wire(std::string_view wire);
SexAtBirth sex_at_birth_from_wire(std::string_view wire);

// `name` when present, else "first last" trimmed of Unicode white space.
std::string subject_display_name(const SubjectResponse& wire);

}  // namespace kinovel::models
