/*
 * Wraps the service's session and subject endpoints. Each call sends one JSON request through
 * get_json or send_json and converts the decoded wire record into the public type. create_session
 * also calls configure_session, so a new session starts with the default settings. The subject
 * body is built separately by subject_creation_body, which create_subject sends.
 */
#include "provider/sessions.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "models/json_writer.hpp"
#include "models/wire_conversion.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"
#include "provider/text.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<std::vector<Session>>> session_list(const ServiceClient& client) {
  auto wires = co_await get_json<std::vector<models::SessionResponse>>(client, "/sessions/valid/");
  if (!wires) co_return unexpected(std::move(wires).error());
  // convert_all only names wires.front() inside decltype, which is never evaluated, so an empty
  // list converts to an empty vector.
  co_return convert_all(std::move(*wires), models::to_session);
}

rt::Task<CoreResult<Session>> get_session(const ServiceClient& client, std::string session_id) {
  auto wire = co_await get_json<models::SessionResponse>(client, build_path("/sessions/{}/", session_id));
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return models::to_session(std::move(*wire));
}

rt::Task<CoreResult<Session>> create_session(const ServiceClient& client) {
  // The new-session endpoint answers with a list; only its first element is used.
  auto wires = co_await get_json<std::vector<models::SessionResponse>>(client, "/sessions/new/");
  if (!wires) co_return unexpected(std::move(wires).error());
  // An empty list is treated as a malformed server answer rather than an empty success.
  if (wires->empty()) co_return unexpected(CoreError::network(NetworkFailureKind::BadServerResponse));
  Session session = models::to_session(std::move(wires->front()));

  // Every member except filter_frequency and session_id keeps its default from SessionSettings.
  SessionSettings defaults;
  defaults.filter_frequency = FilterFrequencyDefault{};
  defaults.session_id = session.id;
  auto configured = co_await configure_session(client, std::move(defaults));
  if (!configured) co_return unexpected(std::move(configured).error());
  co_return session;
}

rt::Task<CoreResult<void>> configure_session(const ServiceClient& client, SessionSettings s) {
  std::string path = build_path("/sessions/{}/set_metadata/", s.session_id);
  // Only the data-sharing value is percent-encoded; the other enum texts are appended as they are.
  path += "?settings_data_sharing=" + encode_query_value(enum_wire(s.data_sharing));
  path += "&settings_scaling_setup=" + std::string(enum_wire(s.scaling_setup));
  path += "&settings_framerate=" + std::string(enum_wire(s.framerate));
  path += "&settings_openSimModel=" + std::string(enum_wire(s.opensim_model));
  path += "&settings_coreengine_model=" + std::string(enum_wire(s.core_engine));
  path += "&settings_filter_frequency=" + filter_frequency_wire(s.filter_frequency);
  auto answer = co_await get_json<models::SessionResponse>(client, std::move(path));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Expected<void, CoreError>{};
}

rt::Task<CoreResult<std::vector<Subject>>> subject_list(const ServiceClient& client) {
  auto wire = co_await get_json<models::SubjectListResponse>(client, "/subjects/");
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return convert_all(std::move(wire->subjects), models::to_subject);
}

Expected<std::string, std::string> subject_creation_body(const SubjectParameters& p) {
  nlohmann::json body = nlohmann::json::object();
  // Infinite or NaN values are sent as null.
  body["weight"] = std::isfinite(p.weight) ? nlohmann::json(p.weight) : nlohmann::json(nullptr);
  // Height is given in centimetres and sent in metres: 175 becomes 1.75.
  const double metres = p.height / 100.0;
  body["height"] = std::isfinite(metres) ? nlohmann::json(metres) : nlohmann::json(nullptr);
  body["birth_year"] = p.birth_year ? nlohmann::json(*p.birth_year) : nlohmann::json(nullptr);
  body["sex_at_birth"] = std::string(enum_wire(p.sex_at_birth));
  body["gender"] = std::string(enum_wire(p.gender));
  body["terms"] = true;
  // Example: "Ana  María López" gives first_name "Ana" and last_name "María López"; runs of white
  // space collapse to one space, and an empty or all-space name gives two empty strings.
  auto words = split_unicode_whitespace(p.name);
  body["first_name"] = words.empty() ? std::string() : words.front();
  std::string last;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) last += ' ';
    last += words[i];
  }
  body["last_name"] = last;
  // Characteristics are sent only when non-empty.
  if (!p.characteristics.empty()) body["characteristics"] = p.characteristics;
  return models::write_json(body);
}

rt::Task<CoreResult<Subject>> create_subject(const ServiceClient& client, SubjectParameters parameters) {
  auto body = subject_creation_body(parameters);
  if (!body) co_return unexpected(CoreError::internal(std::move(body).error()));
  auto wire = co_await send_json<models::SubjectResponse>(client, HttpMethod::Post, "/subjects/",
                                                          std::move(*body));
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return models::to_subject(std::move(*wire));
}

}  // namespace kinovel::provider
