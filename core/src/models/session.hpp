#pragma once
// A capture session, the parent container of activities.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/activity.hpp"

namespace kinovel {

struct Session {
  std::string id;
  std::string name;
  std::string session_name;
  bool public_ = false;  // Python name `public`
  std::int32_t user = 0;
  std::optional<std::int32_t> subject;
  std::int32_t activities_count = 0;  // as the server counts, not activities.size()
  std::optional<std::string> qrcode;
  std::vector<Activity> activities;
};

}  // namespace kinovel
