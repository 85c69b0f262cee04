/*
 * Declares the settings record applied to a session and the calls for listing, fetching, creating
 * and configuring sessions and subjects.
 */
#pragma once
// Sessions and subjects: list, fetch, create, configure.

#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/session_settings.hpp"
#include "network/service_client.hpp"
#include "util/core_error.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

// filter_frequency has no initializer of its own; session_id must name the session before
// configure_session is called, as it becomes a segment of the request path.
struct SessionSettings {
  FilterFrequency filter_frequency;
  OpenSimModel opensim_model = OpenSimModel::lai_uhlrich_2022_shoulder;
  ScalingSetup scaling_setup = ScalingSetup::upright_standing_pose;
  Framerate framerate = Framerate::fps_120;
  CoreEngine core_engine = CoreEngine::v1_0;
  DataSharing data_sharing = DataSharing::share_processed_data_and_identified_videos;
  std::string session_id;
};

rt::Task<CoreResult<std::vector<Session>>> session_list(const ServiceClient& client);
rt::Task<CoreResult<Session>> get_session(const ServiceClient& client, std::string session_id);
rt::Task<CoreResult<Session>> create_session(const ServiceClient& client);
rt::Task<CoreResult<void>> configure_session(const ServiceClient& client, SessionSettings settings);

rt::Task<CoreResult<std::vector<Subject>>> subject_list(const ServiceClient& client);
rt::Task<CoreResult<Subject>> create_subject(const ServiceClient& client, SubjectParameters parameters);

// The subject-creation body (keys in ascending byte order).
Expected<std::string, std::string> subject_creation_body(const SubjectParameters& parameters);

}  // namespace kinovel::provider
