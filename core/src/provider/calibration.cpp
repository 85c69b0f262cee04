/*
 * Runs the two calibration flows against the session endpoints, each as a polling loop.
 * calibrate_camera sends the checkerboard geometry as session metadata, starts a trial named
 * "calibration", and polls the calibration image state. calibrate_subject assigns the subject,
 * starts a trial named "neutral", and polls the neutral image state. While polling, each loop
 * reads the trial to tell uploading from processing and passes progress to the optional report
 * callback, sleeping client.poll_interval_ms between rounds. A failed request ends the loop with
 * that error.
 */
#include "provider/calibration.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "models/wire_records.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"
#include "util/sleep.hpp"

namespace kinovel::provider {

namespace {

// The server's trial states in which its videos are being collected or processed.
bool collecting_or_processing(const models::TrialResponse& trial) {
  return trial.status == "processing" || trial.status == "stopped";
}

// A video entry without a video value has not reached the server yet, so a single missing one
// means the trial is still uploading.
bool some_video_not_uploaded(const models::TrialResponse& trial) {
  return std::any_of(trial.videos.begin(), trial.videos.end(),
                     [](const models::VideoResponse& v) { return !v.video.has_value(); });
}

void notify(const CalibrationReport& report, CalibrationStatus status) {
  // The callback is optional, and an empty std::function is skipped rather than called.
  if (report) report(status);
}

CoreResult<void> succeeded() { return CoreResult<void>{}; }

CoreResult<void> failed(CalibrationFailure failure) {
  return unexpected(CoreError::calibration(failure));
}

}  // namespace

rt::Task<CoreResult<void>> calibrate_camera(const ServiceClient& client, std::string session_id,
                                            CheckerboardDetails board, CalibrationReport report) {
  const std::string session_path = build_path("/sessions/{}/", session_id);
  // Rows, columns and square size are formatted with std::to_string and placement with its wire
  // name, then joined into the query.
  auto configured = co_await get_json<models::SessionResponse>(
      client, session_path + "set_metadata/?cb_rows=" + std::to_string(board.rows) +
                  "&cb_cols=" + std::to_string(board.columns) +
                  "&cb_square=" + std::to_string(board.square_size) +
                  "&cb_placement=" + std::string(enum_wire(board.placement)));
  if (!configured) co_return unexpected(std::move(configured).error());
  // The created trial's id is used below to watch its upload and processing state.
  auto trial = co_await get_json<models::TrialResponse>(client, session_path + "record/?name=calibration");
  if (!trial) co_return unexpected(std::move(trial).error());
  const std::string trial_path = build_path("/trials/{}/", trial->id);

  for (;;) {
    auto image = co_await get_json<models::CalibrationImgResponse>(client, session_path + "calibration_img/");
    if (!image) co_return unexpected(std::move(image).error());
    // The session status is read on every round, before the state is checked, because the
    // uploading report needs its counts.
    auto session = co_await get_json<models::SessionStatusResponse>(client, session_path + "status/");
    if (!session) co_return unexpected(std::move(session).error());

    // Done is checked before error, and the number of calibrated cameras then decides between
    // success and failure.
    if (image->status == RecordingState::done) {
      auto cameras = co_await get_json<models::CalibratedCamerasResponse>(
          client, session_path + "get_n_calibrated_cameras/");
      if (!cameras) co_return unexpected(std::move(cameras).error());
      // A calibration needs at least one pair of cameras.
      if (cameras->data < 2) co_return failed(CalibrationFailure::NotEnoughCameras);
      // Success is reported through the callback before the call returns.
      notify(report, CalibrationStatusDone{});
      co_return succeeded();
    }
    if (image->status == RecordingState::error) co_return failed(CalibrationFailure::CalibrationFailed);

    auto current = co_await get_json<models::TrialResponse>(client, trial_path);
    if (!current) co_return unexpected(std::move(current).error());
    // In any other trial state nothing is reported this round, but polling goes on.
    if (collecting_or_processing(*current)) {
      if (some_video_not_uploaded(*current)) {
        notify(report, CalibrationStatusUploading{session->n_videos_uploaded, session->n_cameras_connected});
      } else {
        notify(report, CalibrationStatusProcessing{});
      }
    }
    // There is no deadline: the loop ends only on done, on error, or on a failed request.
    co_await rt::sleep_ms(client.poll_interval_ms);
  }
}

rt::Task<CoreResult<void>> calibrate_subject(const ServiceClient& client, std::int32_t subject_id,
                                             std::string session_id, CalibrationReport report) {
  const std::string session_path = build_path("/sessions/{}/", session_id);
  const std::string subject = std::to_string(subject_id);
  // The subject is set on the session first and passed again to the record request.
  auto assigned = co_await get_json<models::SessionResponse>(client, session_path + "set_subject/?subject_id=" + subject);
  if (!assigned) co_return unexpected(std::move(assigned).error());
  auto trial = co_await get_json<models::TrialResponse>(
      client, session_path + "record/?name=neutral&subject_id=" + subject);
  if (!trial) co_return unexpected(std::move(trial).error());
  const std::string trial_path = build_path("/trials/{}/", trial->id);

  for (;;) {
    auto image = co_await get_json<models::NeutralImgResponse>(client, session_path + "neutral_img/");
    if (!image) co_return unexpected(std::move(image).error());

    switch (image->status) {
      case RecordingState::recording:
        // Recording is reported on each round it lasts; the loop then sleeps and polls again.
        notify(report, CalibrationStatusRecording{});
        break;
      case RecordingState::done:
        notify(report, CalibrationStatusDone{});
        co_return succeeded();
      case RecordingState::error:
        co_return failed(CalibrationFailure::CalibrationFailed);
      case RecordingState::uploading:
      // Uploading and processing share one path, and the trial itself decides which of the two is
      // reported.
      case RecordingState::processing: {
        auto current = co_await get_json<models::TrialResponse>(client, trial_path);
        if (!current) co_return unexpected(std::move(current).error());
        // Outside the collecting or processing states nothing is reported for this round.
        if (!collecting_or_processing(*current)) break;
        const bool uploading = some_video_not_uploaded(*current);
        auto session = co_await get_json<models::SessionStatusResponse>(client, session_path + "status/");
        if (!session) co_return unexpected(std::move(session).error());
        if (uploading) {
          notify(report, CalibrationStatusUploading{session->n_videos_uploaded, session->n_cameras_connected});
        } else if (current->results.empty()) {
          std::optional<std::int32_t> percent;
          // The percentage is passed only when the session carries progress info; otherwise the
          // report has none.
          if (session->progress_info) percent = session->progress_info->percent;
          notify(report, CalibrationStatusProcessing{percent});
        }
        break;
      }
    }
    // As in camera calibration, the loop ends only on done, on error, or on a failed request.
    co_await rt::sleep_ms(client.poll_interval_ms);
  }
}

}  // namespace kinovel::provider
