#pragma once
// Every fixed value set of the service, with its names, wire strings and tables.

#include "models/activity_type.hpp"
#include "models/enum_table.hpp"
#include "models/motion_data_type.hpp"
#include "models/request_enums.hpp"
#include "models/server_states.hpp"
#include "models/session_settings.hpp"
#include "models/subject_enums.hpp"
