/*
 * Describes every wire record as a compile-time tuple of Field entries, each a JSON key, a pointer
 * to the C++ member it fills, a Presence rule and a reader tag type. WireRecord<R> gathers a
 * record's `name` and `fields`; a reader walks the tuple, and the tag selects at compile time how
 * a member with several accepted shapes is read. The session-tree tables point at members of
 * Video, Activity and Session while keeping the server's keys, such as "trials" for
 * Session::activities. schema_is_consistent checks a table's presence rules against its member
 * types.
 */
#pragma once
// How each wire record is laid out on the wire: one table of members per
// record (JSON key, C++ member, presence). The JSON reader walks these tables;
// no record has a hand-written decoder.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "models/wire_records.hpp"

namespace kinovel::models::schema {

// Only `optional` needs a std::optional member; schema_is_consistent rejects an optional field
// whose member is anything else.
enum class Presence : unsigned char {
  required,   // absence fails with "missing field"
  optional,   // absent or null: std::nullopt
  defaulted,  // absent: the member's default; null is a type error
};
// Short names for the tables. Inside this namespace `optional` names this constant, so the
// standard type must be written std::optional.
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence defaulted = Presence::defaulted;

// Members whose value has several accepted shapes name their reader here.
struct DefaultReader {};
struct ImgFieldReader {};  // null, array of texts, or a single text
// An ActivityTypeResponse ({"id": n}, or null) kept as the ActivityType of
// that id: absent for null and for an id no type has.
struct ActivityTypeReader {};
// A text that must be there but is not kept (the member is a placeholder).
struct UnkeptTextReader {};

// The reader is kept only as a type, so choosing it costs nothing at run time; the object itself
// holds the key, the member pointer and the presence.
template <class Record, class Member, class Reader = DefaultReader>
struct Field {
  using record_type = Record;
  using member_type = Member;
  using reader_type = Reader;
  // Every table passes a string literal, so the view never outlives its text.
  std::string_view key;
  // Null for unkept_text fields, whose Member is Nothing, a type no record has as a member.
  Member Record::*member;
  Presence presence;
};

// Reader comes first so a call can name it alone, as field<ImgFieldReader>(...), while Record and
// Member are deduced from the member pointer.
template <class Reader = DefaultReader, class Record, class Member>
constexpr Field<Record, Member, Reader> field(std::string_view key, Member Record::*member,
                                              Presence presence) {
  return {key, member, presence};
}

// Record has to be named explicitly because no member pointer carries it; the pointer is null, so
// nothing can be stored for the key.
template <class Record>
constexpr Field<Record, Nothing, UnkeptTextReader> unkept_text(std::string_view key,
                                                               Presence presence) {
  return {key, nullptr, presence};
}

// Lets schema_is_consistent tell a std::optional member from any other.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Specialised for every wire record: `name` (for messages) and `fields`.
template <class Record>
struct WireRecord;

// Folds over the table: each field marked optional must have a std::optional member, and a table
// may hold at most 32 fields. SubjectResponse passes with 11 fields, its nine optional ones all
// std::optional; `required` and `defaulted` fields are not checked, so their members may be of any
// type.
template <class Record>
consteval bool schema_is_consistent() {
  return std::apply(
      [](const auto&... f) {
        return ((f.presence != Presence::optional ||
                 is_optional<typename std::decay_t<decltype(f)>::member_type>::value) &&
                ...) &&
               sizeof...(f) <= 32;
      },
      WireRecord<Record>::fields);
}

template <>
struct WireRecord<ActivityTypeResponse> {
  static constexpr std::string_view name = "ActivityTypeResponse";
  // The {"id": n} object an activity's activity_type is read from; a missing id fails.
  static constexpr auto fields = std::tuple{field("id", &ActivityTypeResponse::id, required)};
};

template <>
struct WireRecord<VideoResponse> {
  static constexpr std::string_view name = "VideoResponse";
  // Both "id" and "trial" must be present; "trial" fills Video::activity, and the video and its
  // thumbnail may be absent or null.
  static constexpr auto fields = std::tuple{
      field("id", &Video::id, required),
      field("trial", &Video::activity, required),
      unkept_text<Video>("device_id", required),
      field("video", &Video::video, optional),
      field("video_thumb", &Video::video_thumb, optional),
  };
};

template <>
struct WireRecord<ResultResponse> {
  static constexpr std::string_view name = "ResultResponse";
  // "trial" is required and fills ActivityResult::activity; "tag" and "media" may be absent or
  // null.
  static constexpr auto fields = std::tuple{
      field("id", &ActivityResult::id, required),
      field("trial", &ActivityResult::activity, required),
      field("tag", &ActivityResult::tag, optional),
      field("media", &ActivityResult::media, optional),
  };
};

template <>
struct WireRecord<TrialResponse> {
  static constexpr std::string_view name = "TrialResponse";
  // "videos", "results" and "tags" may be left out and then keep the members' defaults, but a null
  // for them is a type error; "activity_type" goes through ActivityTypeReader, so a null there
  // gives absent as well.
  static constexpr auto fields = std::tuple{
      field("id", &Activity::id, required),
      field("session", &Activity::session, required),
      field("name", &Activity::name, optional),
      field("status", &Activity::status, required),
      field("videos", &Activity::videos, defaulted),
      field("results", &Activity::results, defaulted),
      field<ActivityTypeReader>("activity_type", &Activity::activity_type, optional),
      field("tags", &Activity::tags, defaulted),
  };
};

template <>
struct WireRecord<SessionResponse> {
  static constexpr std::string_view name = "SessionResponse";
  // "public" lands in public_ because public is a C++ keyword. Every key but "qrcode" and
  // "subject" is required, the trials list and trials_count included, so an answer without them
  // fails to decode.
  static constexpr auto fields = std::tuple{
      field("id", &Session::id, required),
      field("user", &Session::user, required),
      field("public", &Session::public_, required),
      field("name", &Session::name, required),
      field("sessionName", &Session::session_name, required),
      field("qrcode", &Session::qrcode, optional),
      field("trials", &Session::activities, required),
      field("subject", &Session::subject, optional),
      field("trials_count", &Session::activities_count, required),
  };
};

template <>
struct WireRecord<SubjectResponse> {
  static constexpr std::string_view name = "SubjectResponse";
  // Only "id" is required; "characteristics" falls back to its default when left out, but a null
  // there is a type error.
  static constexpr auto fields = std::tuple{
      field("id", &SubjectResponse::id, required),
      field("name", &SubjectResponse::name, optional),
      field("first_name", &SubjectResponse::first_name, optional),
      field("last_name", &SubjectResponse::last_name, optional),
      field("weight", &SubjectResponse::weight, optional),
      field("height", &SubjectResponse::height, optional),
      field("age", &SubjectResponse::age, optional),
      field("birth_year", &SubjectResponse::birth_year, optional),
      field("gender", &SubjectResponse::gender, optional),
      field("sex_at_birth", &SubjectResponse::sex_at_birth, optional),
      field("characteristics", &SubjectResponse::characteristics, defaulted),
  };
};

template <>
struct WireRecord<SubjectListResponse> {
  static constexpr std::string_view name = "SubjectListResponse";
  static constexpr auto fields =
      std::tuple{field("subjects", &SubjectListResponse::subjects, required)};
};

template <>
struct WireRecord<PaginatedTrialResponse> {
  static constexpr std::string_view name = "PaginatedTrialResponse";
  // Both the count and the page of results are required.
  static constexpr auto fields = std::tuple{
      field("count", &PaginatedTrialResponse::count, required),
      field("results", &PaginatedTrialResponse::results, required),
  };
};

// The wrapped shape of MaybeWrappedTrialResponse.
struct WrappedTrialResponse {
  // Holds the trial of the {"data": <trial>} shape.
  TrialResponse data;
};

template <>
struct WireRecord<WrappedTrialResponse> {
  // This short name is what messages about the wrapped shape show.
  static constexpr std::string_view name = "Wrapped";
  static constexpr auto fields = std::tuple{field("data", &WrappedTrialResponse::data, required)};
};

template <>
struct WireRecord<ActivityTagResponse> {
  static constexpr std::string_view name = "ActivityTagResponse";
  // Both strings are required, so a tag without a display name fails.
  static constexpr auto fields = std::tuple{
      field("name", &ActivityTagResponse::name, required),
      field("display_name", &ActivityTagResponse::display_name, required),
  };
};

template <>
struct WireRecord<ProgressInfo> {
  static constexpr std::string_view name = "ProgressInfo";
  // Both fields are defaulted, so {} reads as percent 0 and an empty message; a null percent still
  // fails.
  static constexpr auto fields = std::tuple{
      field("percent", &ProgressInfo::percent, defaulted),
      field("message", &ProgressInfo::message, defaulted),
  };
};

template <>
struct WireRecord<SessionStatusResponse> {
  static constexpr std::string_view name = "SessionStatusResponse";
  // "newSessionUrl" is the one camel-case key here; framerate and the two counts are required
  // integers, while trial and progress_info may be absent or null.
  static constexpr auto fields = std::tuple{
      field("status", &SessionStatusResponse::status, required),
      field("trial", &SessionStatusResponse::trial, optional),
      field("framerate", &SessionStatusResponse::framerate, required),
      field("newSessionUrl", &SessionStatusResponse::new_session_url, optional),
      field("n_cameras_connected", &SessionStatusResponse::n_cameras_connected, required),
      field("n_videos_uploaded", &SessionStatusResponse::n_videos_uploaded, required),
      field("progress_info", &SessionStatusResponse::progress_info, optional),
  };
};

template <>
struct WireRecord<CalibrationImgResponse> {
  static constexpr std::string_view name = "CalibrationImgResponse";
  // "status" must be there and is read into RecordingState; "img" goes through ImgFieldReader
  // because it comes in several shapes.
  static constexpr auto fields = std::tuple{
      field("status", &CalibrationImgResponse::status, required),
      field<ImgFieldReader>("img", &CalibrationImgResponse::img, optional),
  };
};

template <>
struct WireRecord<CalibratedCamerasResponse> {
  static constexpr std::string_view name = "CalibratedCamerasResponse";
  static constexpr auto fields =
      std::tuple{field("data", &CalibratedCamerasResponse::data, required)};
};

template <>
struct WireRecord<AnalysisResponse> {
  static constexpr std::string_view name = "AnalysisResponse";
  static constexpr auto fields = std::tuple{field("task_id", &AnalysisResponse::task_id, required)};
};

template <>
struct WireRecord<AnalysisStatusResult> {
  static constexpr std::string_view name = "AnalysisStatusResult";
  static constexpr auto fields = std::tuple{field("tag", &AnalysisStatusResult::tag, optional)};
};

template <>
struct WireRecord<AnalysisStatusResponse> {
  static constexpr std::string_view name = "AnalysisStatusResponse";
  // Only "state" is required, and the nested result's tag is optional too, so an answer holding
  // the state alone decodes.
  static constexpr auto fields = std::tuple{
      field("state", &AnalysisStatusResponse::state, required),
      field("result", &AnalysisStatusResponse::result, optional),
  };
};

template <>
struct WireRecord<AsyncDownloadResponse> {
  static constexpr std::string_view name = "AsyncDownloadResponse";
  static constexpr auto fields =
      std::tuple{field("task_id", &AsyncDownloadResponse::task_id, required)};
};

template <>
struct WireRecord<ArchiveReadyResponse> {
  static constexpr std::string_view name = "ArchiveReadyResponse";
  static constexpr auto fields = std::tuple{field("url", &ArchiveReadyResponse::url, required)};
};

template <>
struct WireRecord<MetricResponse> {
  static constexpr std::string_view name = "MetricResponse";
  // "bilateral" is required even though conversion also treats a present side value as bilateral;
  // "value" and both sides may be absent or null.
  static constexpr auto fields = std::tuple{
      field("name", &MetricResponse::name, required),
      field("description", &MetricResponse::description, optional),
      field("value", &MetricResponse::value, optional),
      field("bilateral", &MetricResponse::bilateral, required),
      field("value_left", &MetricResponse::value_left, optional),
      field("value_right", &MetricResponse::value_right, optional),
  };
};

template <>
struct WireRecord<MetricsGroupResponse> {
  static constexpr std::string_view name = "MetricsGroupResponse";
  // "metrics" is required, while the group's name and description are not; a nameless group gets
  // an empty name on conversion.
  static constexpr auto fields = std::tuple{
      field("name", &MetricsGroupResponse::name, optional),
      field("description", &MetricsGroupResponse::description, optional),
      field("metrics", &MetricsGroupResponse::metrics, required),
  };
};

template <>
struct WireRecord<ActivityMetricsResponse> {
  static constexpr std::string_view name = "ActivityMetricsResponse";
  // All three keys are required.
  static constexpr auto fields = std::tuple{
      field("activity_id", &ActivityMetricsResponse::activity_id, required),
      field("activity_type_id", &ActivityMetricsResponse::activity_type_id, required),
      field("groups", &ActivityMetricsResponse::groups, required),
  };
};

template <>
struct WireRecord<ImportVideo> {
  static constexpr std::string_view name = "ImportVideo";
  // "parameters" is required although an nlohmann::json member accepts null, so the key must be
  // written but may hold null.
  static constexpr auto fields = std::tuple{
      field("video", &ImportVideo::video, required),
      field("device_id", &ImportVideo::device_id, required),
      field("parameters", &ImportVideo::parameters, required),
  };
};

template <>
struct WireRecord<ImportActivity> {
  static constexpr std::string_view name = "ImportActivity";
  // Only "videos" is required; "activity_type" is read as an ActivityType by the default reader,
  // and "meta" may be left out.
  static constexpr auto fields = std::tuple{
      field("name", &ImportActivity::name, optional),
      field("activity_type", &ImportActivity::activity_type, optional),
      field("meta", &ImportActivity::meta, optional),
      field("videos", &ImportActivity::videos, required),
  };
};

}  // namespace kinovel::models::schema
