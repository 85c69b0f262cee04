#pragma once
// Every domain record the operations return and take.

#include "models/activity.hpp"
#include "models/bytes.hpp"
#include "models/calibration.hpp"
#include "models/downloads.hpp"
#include "models/metrics.hpp"
#include "models/motion_data_type.hpp"
#include "models/session.hpp"
#include "models/session_settings.hpp"
#include "models/statuses.hpp"
#include "models/subject.hpp"
#include "models/task_handles.hpp"
#include "models/request_enums.hpp"
