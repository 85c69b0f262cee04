#pragma once
// An activity (the server's "trial") with its videos and result files, and the
// tags that can be applied to activities.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/activity_type.hpp"

namespace kinovel {

struct Video {
  std::string id;
  std::string activity;  // parent activity id
  std::optional<std::string> video;
  std::optional<std::string> video_thumb;
};

struct ActivityResult {
  std::int32_t id = 0;
  std::string activity;  // parent activity id
  std::optional<std::string> tag;
  std::optional<std::string> media;
};

struct Activity {
  std::string id;
  std::string session;
  std::optional<std::string> name;
  std::string status;  // the server's raw processing status
  std::vector<Video> videos;
  std::vector<ActivityResult> results;
  std::vector<std::string> tags;
  std::optional<ActivityType> activity_type;
};

struct ActivityTag {
  std::string value;
  std::string label;
};

}  // namespace kinovel
