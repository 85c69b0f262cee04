#pragma once
// Camera calibration with a checkerboard and subject calibration with a
// neutral pose: each starts a server-side recording, then polls once a second
// until the server reports a final state, reporting progress as it goes.

#include <cstdint>
#include <functional>
#include <string>

#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

// Receives each progress report, on the thread running the operation.
using CalibrationReport = std::function<void(const CalibrationStatus&)>;

rt::Task<CoreResult<void>> calibrate_camera(const ServiceClient& client, std::string session_id,
                                            CheckerboardDetails checkerboard,
                                            CalibrationReport report);

rt::Task<CoreResult<void>> calibrate_subject(const ServiceClient& client, std::int32_t subject_id,
                                             std::string session_id, CalibrationReport report);

}  // namespace kinovel::provider
