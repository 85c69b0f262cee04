/*
 * Defines the Python value classes for the service's records and the Converter specialisations
 * that move records between C++ and those classes. Each class is a function-local static
 * PythonClass built from a payload type and a table of property descriptors. A record with nested
 * lists is stored in a wrapper payload that also holds those lists as tuples of already-built
 * Python objects, made once in to_py. from_py copies the record and rebuilds its nested vectors
 * from the stored tuples. A downloaded file keeps its content as one bytes object built from the
 * downloaded buffer.
 */
#include "record_classes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bytes_buffers.hpp"
#include "exceptions.hpp"
#include "models/json_writer.hpp"

namespace kinovel::py {
namespace {

// Payloads. Nested records live only as Python objects (tuples), built once;
// the record's own list of them is left empty.
struct SessionObject : Session {
  // Tuple of Activity objects built in to_py; read_session turns it back into Session::activities.
  Ref activity_objects;
};
struct ActivityObject : Activity {
  // Tuple of Video objects, read back by read_activity into Activity::videos.
  Ref video_objects;
  // Tuple of ActivityResult objects, read back into Activity::results.
  Ref result_objects;
};
struct MetricObject : Metric {
  // Built from a copy of Metric::value, which stays in the record, so read_metric returns the
  // record without reading this object back.
  Ref value_object;
};
struct MetricsGroupObject : MetricsGroup {
  // Tuple of Metric objects, read back by read_group into MetricsGroup::metrics.
  Ref metric_objects;
};
struct ActivityMetricsObject : ActivityMetrics {
  // Tuple of MetricsGroup objects, read back by read_metrics into ActivityMetrics::groups.
  Ref group_objects;
};
// MotionData and AnalysisData: the content is one bytes object, the same on
// every read.
struct DownloadedFile {
  std::string type;
  // The bytes object made once from the downloaded buffer; the "data" property returns it on each
  // read.
  BytesObject data;
};

template <class T>
PyObject* new_object(T&& value) {
  return to_python(std::move(value));
}

// Objects of a class whose records carry no nested ones; the type is looked
// up once for the whole list.
template <class T>
Ref plain_objects(std::vector<T>&& values, PythonClass& cls) {
  // The type is fetched only when there are items: an activity with no videos gets an empty tuple
  // without touching the Video class. With items and a null type, an empty Ref is returned, which
  // callers take as failure.
  PyTypeObject* type = values.empty() ? nullptr : cls.type();
  if (!values.empty() && type == nullptr) return {};
  return tuple_of(std::move(values),
                  [type](T&& value) { return make_instance<T>(type, std::move(value)); });
}

// --- Session -----------------------------------------------------------------

using SessionProps = Properties<SessionObject>;
// Property table of Session; "activities" reads the stored activity_objects tuple, and the empty
// entry at the end terminates the table.
PyGetSetDef session_properties[] = {
    SessionProps::field<&Session::id>("id", "Unique identifier."),
    SessionProps::field<&Session::name>("name", "Display name of the session."),
    SessionProps::field<&Session::session_name>(
        "session_name", "Internal session name. Prefer ``name`` for display purposes."),
    SessionProps::field<&Session::public_>("public", "Whether the session is publicly visible."),
    SessionProps::field<&Session::user>("user", "ID of the account that owns this session."),
    SessionProps::field<&Session::subject>(
        "subject", "ID of the subject associated with this session, or ``None`` if not set."),
    SessionProps::field<&Session::activities_count>("activities_count",
                                                    "Total number of activities in this session."),
    SessionProps::field<&Session::qrcode>(
        "qrcode", "URL of the QR code image for pairing cameras, or ``None`` if not available."),
    SessionProps::list<&SessionObject::activity_objects, &activity_class>(
        "activities", "Activities associated with this session."),
    {},
};

// --- Activity ----------------------------------------------------------------

using ActivityProps = Properties<ActivityObject>;
// "videos" and "results" read the stored tuples, while "tags" is an ordinary field of the record.
PyGetSetDef activity_properties[] = {
    ActivityProps::field<&Activity::id>("id", "Unique identifier."),
    ActivityProps::field<&Activity::session>("session", "ID of the parent session."),
    ActivityProps::field<&Activity::name>("name", "Display name, or ``None`` if not set."),
    ActivityProps::field<&Activity::status>(
        "status",
        "Raw processing status string. Use :meth:`KinovelService.activity_status` for the typed "
        "value."),
    ActivityProps::list<&ActivityObject::video_objects, &video_class>(
        "videos", "Recorded video files associated with this activity."),
    ActivityProps::list<&ActivityObject::result_objects, &activity_result_class>(
        "results", "Processed result files associated with this activity."),
    ActivityProps::field<&Activity::tags>("tags", "Tags applied to this activity."),
    ActivityProps::field<&Activity::activity_type>(
        "activity_type",
        "Activity type string (e.g. ``\"counter_movement_jump\"``), or ``None`` if unset."),
    {},
};

using ResultProps = Properties<ActivityResult>;
// Plain fields only; ActivityResult is stored as the record itself.
PyGetSetDef activity_result_properties[] = {
    ResultProps::field<&ActivityResult::id>("id", "Unique identifier."),
    ResultProps::field<&ActivityResult::activity>("activity", "ID of the parent activity."),
    ResultProps::field<&ActivityResult::tag>(
        "tag",
        "Result tag identifying the content type (e.g. ``\"ik_results\"``, ``\"marker_data\"``)."),
    ResultProps::field<&ActivityResult::media>(
        "media", "URL of the result file, or ``None`` if not yet available."),
    {},
};

using VideoProps = Properties<Video>;
// Plain fields only; Video is stored as the record itself.
PyGetSetDef video_properties[] = {
    VideoProps::field<&Video::id>("id", "Unique identifier."),
    VideoProps::field<&Video::activity>("activity", "ID of the parent activity."),
    VideoProps::field<&Video::video>("video",
                                     "URL of the full video, or ``None`` if not yet available."),
    VideoProps::field<&Video::video_thumb>(
        "video_thumb", "URL of the video thumbnail, or ``None`` if not yet available."),
    {},
};

// --- Subject, tags, task handles, downloads ----------------------------------

using SubjectProps = Properties<Subject>;
// Plain fields only; Subject is stored as the record itself.
PyGetSetDef subject_properties[] = {
    SubjectProps::field<&Subject::id>("id", "Unique identifier."),
    SubjectProps::field<&Subject::name>("name", "Display name."),
    SubjectProps::field<&Subject::weight>("weight",
                                          "Weight in kilograms, or ``None`` if not set."),
    SubjectProps::field<&Subject::height>("height",
                                          "Height in centimetres, or ``None`` if not set."),
    SubjectProps::field<&Subject::birth_year>("birth_year",
                                              "Year of birth, or ``None`` if not set."),
    SubjectProps::field<&Subject::age>("age", "Age in years, or ``None`` if not set."),
    SubjectProps::field<&Subject::gender>("gender", "Gender identity."),
    SubjectProps::field<&Subject::sex_at_birth>("sex_at_birth", "Sex assigned at birth."),
    SubjectProps::field<&Subject::characteristics>(
        "characteristics",
        "Freeform text describing relevant characteristics or medical conditions."),
    {},
};

using TagProps = Properties<ActivityTag>;
PyGetSetDef activity_tag_properties[] = {
    TagProps::field<&ActivityTag::value>("value", "Machine-readable tag identifier."),
    TagProps::field<&ActivityTag::label>("label", "Human-readable display label."),
    {},
};

PyGetSetDef analysis_properties[] = {
    Properties<Analysis>::field<&Analysis::id>("id", "Unique task identifier."),
    {},
};

// The id property of Archive is given no docstring.
PyGetSetDef archive_properties[] = {
    Properties<Archive>::field<&Archive::id>("id", nullptr),
    {},
};

// MotionData and AnalysisData read the same DownloadedFile fields; the two tables differ only in
// their docstrings.
PyGetSetDef motion_data_properties[] = {
    Properties<DownloadedFile>::field<&DownloadedFile::type>(
        "type", "The type of result data and its implicit file format."),
    Properties<DownloadedFile>::field<&DownloadedFile::data>(
        "data", "The raw file bytes. Parse according to the format implied by `type`."),
    {},
};

PyGetSetDef analysis_data_properties[] = {
    Properties<DownloadedFile>::field<&DownloadedFile::type>(
        "type", "The type of analysis result and its implicit file format."),
    Properties<DownloadedFile>::field<&DownloadedFile::data>(
        "data", "The raw file bytes. Parse according to the format implied by `type`."),
    {},
};

// --- Metrics -----------------------------------------------------------------

PyGetSetDef metric_value_scalar_properties[] = {
    Properties<MetricValueScalar>::field<&MetricValueScalar::value>(
        "value", "The measured value, or ``None`` if not yet computed."),
    {},
};

PyGetSetDef metric_value_bilateral_properties[] = {
    Properties<MetricValueBilateral>::field<&MetricValueBilateral::left>(
        "left", "Left-side measurement, or ``None`` if not yet computed."),
    Properties<MetricValueBilateral>::field<&MetricValueBilateral::right>(
        "right", "Right-side measurement, or ``None`` if not yet computed."),
    {},
};

using MetricProps = Properties<MetricObject>;
// "value" returns the stored value_object rather than converting Metric::value on each read.
PyGetSetDef metric_properties[] = {
    MetricProps::field<&Metric::name>("name", "Display name."),
    MetricProps::field<&Metric::description>(
        "description", "Human-readable description, or ``None`` if not set."),
    MetricProps::object<&MetricObject::value_object, &Metric::value>(
        "value", "A ``MetricValueScalar`` or ``MetricValueBilateral`` instance."),
    {},
};

using GroupProps = Properties<MetricsGroupObject>;
PyGetSetDef metrics_group_properties[] = {
    GroupProps::field<&MetricsGroup::name>("name", "Display name."),
    GroupProps::field<&MetricsGroup::description>(
        "description", "Human-readable description, or ``None`` if not set."),
    GroupProps::list<&MetricsGroupObject::metric_objects, &metric_class>(
        "metrics", "Metrics within this group."),
    {},
};

using MetricsProps = Properties<ActivityMetricsObject>;
PyGetSetDef activity_metrics_properties[] = {
    MetricsProps::field<&ActivityMetrics::activity_id>(
        "activity_id", "UUID of the activity these metrics belong to."),
    MetricsProps::field<&ActivityMetrics::activity_type_id>("activity_type_id",
                                                            "Database ID of the activity type."),
    MetricsProps::list<&ActivityMetricsObject::group_objects, &metrics_group_class>(
        "groups", "Metric groups in display order."),
    {},
};

// pretty is optional; when it is left out, the call sees a null value.
constexpr Param kToJsonParams[] = {{"pretty", true}};
constexpr Signature kToJsonSignature{"ActivityMetrics.to_json", kToJsonParams};

// Reads self back into an ActivityMetrics, serialises it with models::metrics_to_json and returns
// the text as str. A failure from the serialiser becomes ValueError carrying its message.
PyObject* activity_metrics_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[1];
    if (!match_arguments(kToJsonSignature, args, nargs, kwnames, values)) return nullptr;
    // Defaults to indented output when pretty is not passed.
    bool pretty = true;
    if (values[0] != nullptr && !argument("pretty", values[0], pretty)) return nullptr;
    ActivityMetrics metrics;
    // Reading back rebuilds groups and their metrics from the stored tuples, so the JSON holds the
    // whole nested tree.
    if (!from_python(self, metrics)) return nullptr;
    auto text = models::metrics_to_json(metrics, pretty);
    if (!text) return raise_message(PyExc_ValueError, "failed to serialize metrics: " + text.error());
    return text_to_python(*text);
  });
}

PyMethodDef activity_metrics_methods[] = {
    {"to_json",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&activity_metrics_to_json)),
     METH_FASTCALL | METH_KEYWORDS,
     "to_json($self, pretty=True)\n--\n\n"
     "Serialise these metrics to a JSON string (snake_case keys, matching the wire format).\n\n"
     "Pretty-printed (indented) by default; pass ``pretty=False`` for compact output."},
    {},
};

}  // namespace

// --- Classes -----------------------------------------------------------------

PythonClass& session_class() {
  // Built on first call and shared afterwards; the repr fields name the properties value_repr
  // shows, here three of the nine.
  static PythonClass cls(
      value_class<SessionObject>("builtins.Session",
                                 "A parent container for a movement capture workflow.")
          .with_properties(session_properties)
          .with_repr_fields("id name activities_count"));
  return cls;
}

// Activity's repr shows id, name, status and activity_type, not its videos or results.
PythonClass& activity_class() {
  static PythonClass cls(
      value_class<ActivityObject>(
          "builtins.Activity", "A movement recording trial with associated videos and results.")
          .with_properties(activity_properties)
          .with_repr_fields("id name status activity_type"));
  return cls;
}

PythonClass& activity_result_class() {
  static PythonClass cls(
      value_class<ActivityResult>("builtins.ActivityResult",
                                  "A processed result file associated with an activity.")
          .with_properties(activity_result_properties)
          .with_repr_fields("id activity tag"));
  return cls;
}

PythonClass& video_class() {
  static PythonClass cls(
      value_class<Video>("builtins.Video", "A recorded video file from an activity.")
          .with_properties(video_properties)
          .with_repr_fields("id activity"));
  return cls;
}

PythonClass& subject_class() {
  static PythonClass cls(
      value_class<Subject>("builtins.Subject", "An individual being monitored or assessed.")
          .with_properties(subject_properties)
          .with_repr_fields("id name"));
  return cls;
}

PythonClass& activity_tag_class() {
  static PythonClass cls(
      value_class<ActivityTag>("builtins.ActivityTag",
                               "A tag that can be applied to activities for categorization.")
          .with_properties(activity_tag_properties));
  return cls;
}

// MotionData and AnalysisData share the DownloadedFile payload but are separate classes with their
// own names and docstrings.
PythonClass& motion_data_class() {
  static PythonClass cls(
      value_class<DownloadedFile>("builtins.MotionData",
                              "Motion data downloaded from a processed activity.\n\n"
                              "Use `type` to determine how to parse `data`.")
          .with_properties(motion_data_properties));
  return cls;
}

// Same payload and fields as MotionData, with its own class name.
PythonClass& analysis_data_class() {
  static PythonClass cls(
      value_class<DownloadedFile>(
          "builtins.AnalysisData",
          "Analysis result data downloaded from an activity with a completed analysis.\n\n"
          "Use `type` to determine how to parse `data`.")
          .with_properties(analysis_data_properties));
  return cls;
}

PythonClass& analysis_class() {
  static PythonClass cls(
      value_class<Analysis>("builtins.Analysis",
                            "An active analysis task returned by `start_analysis`.\n\n"
                            "Pass to `analysis_status` to poll for completion.")
          .with_properties(analysis_properties));
  return cls;
}

PythonClass& archive_class() {
  static PythonClass cls(
      value_class<Archive>("builtins.Archive", "An active archive preparation task.")
          .with_properties(archive_properties));
  return cls;
}

PythonClass& metric_value_scalar_class() {
  static PythonClass cls(
      value_class<MetricValueScalar>("builtins.MetricValueScalar",
                                     "A scalar (unilateral) metric measurement.")
          .with_properties(metric_value_scalar_properties));
  return cls;
}

PythonClass& metric_value_bilateral_class() {
  static PythonClass cls(
      value_class<MetricValueBilateral>(
          "builtins.MetricValueBilateral",
          "A bilateral metric measurement with independent left and right values.")
          .with_properties(metric_value_bilateral_properties));
  return cls;
}

PythonClass& metric_class() {
  static PythonClass cls(
      value_class<MetricObject>("builtins.Metric",
                                "A single computed biomechanical metric for one activity.")
          .with_properties(metric_properties));
  return cls;
}

PythonClass& metrics_group_class() {
  static PythonClass cls(
      value_class<MetricsGroupObject>(
          "builtins.MetricsGroup",
          "A category group that organises related metrics on a dashboard.")
          .with_properties(metrics_group_properties)
          .with_repr_fields("name metrics"));
  // Metrics groups show their metrics list in repr, which value_repr cuts to the first items when
  // it is long.
  return cls;
}

PythonClass& activity_metrics_class() {
  static PythonClass cls(
      value_class<ActivityMetricsObject>(
          "builtins.ActivityMetrics",
          "All dashboard metrics for a single activity, organised into category groups.")
          .with_properties(activity_metrics_properties)
          .with_methods(activity_metrics_methods));
  // Only ActivityMetrics adds methods, giving it to_json.
  return cls;
}

// --- Conversions -------------------------------------------------------------
// Reading back copies the record and rebuilds its nested lists from the
// stored objects.

namespace {

// Records with no nested objects are copied unchanged; these serve as read functions for
// read_tuple.
Video read_video(const Video& stored) { return stored; }
ActivityResult read_result(const ActivityResult& stored) { return stored; }

Activity read_activity(const ActivityObject& stored) {
  // Copies only the Activity part of the stored object, whose videos and results are empty, then
  // fills them from the stored tuples.
  Activity record = stored;
  read_tuple<Video>(stored.video_objects, record.videos, &read_video);
  read_tuple<ActivityResult>(stored.result_objects, record.results, &read_result);
  return record;
}

Session read_session(const SessionObject& stored) {
  Session record = stored;
  // read_activity runs for each stored activity, so a Session read back carries its activities'
  // videos and results as well.
  read_tuple<ActivityObject>(stored.activity_objects, record.activities, &read_activity);
  return record;
}

// The Metric part already holds its value, so value_object is not read back.
Metric read_metric(const MetricObject& stored) { return stored; }

MetricsGroup read_group(const MetricsGroupObject& stored) {
  MetricsGroup record = stored;
  read_tuple<MetricObject>(stored.metric_objects, record.metrics, &read_metric);
  return record;
}

ActivityMetrics read_metrics(const ActivityMetricsObject& stored) {
  ActivityMetrics record = stored;
  read_tuple<MetricsGroupObject>(stored.group_objects, record.groups, &read_group);
  return record;
}

// Checks the class, then reads the payload with `read`.
template <class Payload, class Record, class Read>
bool read_instance(PythonClass& cls, PyObject* object, Record& out, Read read) {
  // An object of the wrong class makes from_py return false before its payload is read.
  if (!cls.check_instance(object)) return false;
  // Payload must be the type the class was declared with, since payload<Payload> reads the
  // object's storage as that type.
  out = read(payload<Payload>(object));
  return true;
}

template <class Record>
bool read_plain(PythonClass& cls, PyObject* object, Record& out) {
  // For plain records the payload is the record, so reading is a copy.
  return read_instance<Record>(cls, object, out, [](const Record& stored) { return stored; });
}

}  // namespace

PyObject* Converter<Session>::to_py(Session&& value) {
  // Each activity goes through Converter<Activity>::to_py, which builds its videos and results
  // too; if any item fails, no Session is made.
  Ref activities = tuple_of(std::move(value.activities), &new_object<Activity>);
  if (!activities) return nullptr;
  // The record is moved in after its activities vector was moved out, so the payload keeps no C++
  // copy of the nested list.
  return make_instance<SessionObject>(session_class().type(), std::move(value),
                                      std::move(activities));
}
bool Converter<Session>::from_py(PyObject* object, Session& out) {
  return read_instance<SessionObject>(session_class(), object, out, &read_session);
}

PyObject* Converter<Activity>::to_py(Activity&& value) {
  // Videos are built before results; a failure in either returns null before an Activity is made.
  Ref videos = plain_objects(std::move(value.videos), video_class());
  if (!videos) return nullptr;
  Ref results = plain_objects(std::move(value.results), activity_result_class());
  if (!results) return nullptr;
  return make_instance<ActivityObject>(activity_class().type(), std::move(value),
                                       std::move(videos), std::move(results));
}
bool Converter<Activity>::from_py(PyObject* object, Activity& out) {
  return read_instance<ActivityObject>(activity_class(), object, out, &read_activity);
}

PyObject* Converter<MetricValue>::to_py(MetricValue&& value) {
  // The scalar is copied into the new instance; any other alternative is taken as bilateral.
  if (auto* scalar = std::get_if<MetricValueScalar>(&value)) {
    return make_instance<MetricValueScalar>(metric_value_scalar_class().type(), *scalar);
  }
  return make_instance<MetricValueBilateral>(metric_value_bilateral_class().type(),
                                             std::get<MetricValueBilateral>(value));
}
bool Converter<MetricValue>::from_py(PyObject* object, MetricValue& out) {
  // A scalar instance is read directly. Anything else goes to read_plain, which refuses objects of
  // neither class. emplace runs first, so after a refusal out holds a default
  // MetricValueBilateral.
  if (metric_value_scalar_class().is_instance(object)) {
    out = payload<MetricValueScalar>(object);
    return true;
  }
  return read_plain<MetricValueBilateral>(metric_value_bilateral_class(), object,
                                          out.emplace<MetricValueBilateral>());
}

PyObject* Converter<Metric>::to_py(Metric&& value) {
  // MetricValue(value.value) is a copy, so value.value is still set when the record is moved into
  // the payload.
  Ref object = Ref::steal(to_python(MetricValue(value.value)));
  if (!object) return nullptr;
  // The payload stores the Metric and the built value object side by side.
  return make_instance<MetricObject>(metric_class().type(), std::move(value), std::move(object));
}
bool Converter<Metric>::from_py(PyObject* object, Metric& out) {
  return read_instance<MetricObject>(metric_class(), object, out, &read_metric);
}

PyObject* Converter<MetricsGroup>::to_py(MetricsGroup&& value) {
  Ref metrics = tuple_of(std::move(value.metrics), &new_object<Metric>);
  if (!metrics) return nullptr;
  return make_instance<MetricsGroupObject>(metrics_group_class().type(), std::move(value),
                                           std::move(metrics));
}
bool Converter<MetricsGroup>::from_py(PyObject* object, MetricsGroup& out) {
  return read_instance<MetricsGroupObject>(metrics_group_class(), object, out, &read_group);
}

PyObject* Converter<ActivityMetrics>::to_py(ActivityMetrics&& value) {
  Ref groups = tuple_of(std::move(value.groups), &new_object<MetricsGroup>);
  if (!groups) return nullptr;
  // Groups, and through them their metrics, are built before the ActivityMetrics instance.
  return make_instance<ActivityMetricsObject>(activity_metrics_class().type(), std::move(value),
                                              std::move(groups));
}
bool Converter<ActivityMetrics>::from_py(PyObject* object, ActivityMetrics& out) {
  return read_instance<ActivityMetricsObject>(activity_metrics_class(), object, out,
                                              &read_metrics);
}

// Records without nested objects are stored as they are.
#define KINOVEL_PLAIN_RECORD(Record, cls)                                 \
  PyObject* Converter<Record>::to_py(Record&& value) {                    \
    return make_instance<Record>(cls().type(), std::move(value));         \
  }                                                                       \
  bool Converter<Record>::from_py(PyObject* object, Record& out) {        \
    return read_plain<Record>(cls(), object, out);                        \
  }

// Each line expands to the to_py and from_py of one record that has no nested lists.
KINOVEL_PLAIN_RECORD(ActivityResult, activity_result_class)
KINOVEL_PLAIN_RECORD(Video, video_class)
KINOVEL_PLAIN_RECORD(Subject, subject_class)
KINOVEL_PLAIN_RECORD(ActivityTag, activity_tag_class)
KINOVEL_PLAIN_RECORD(Analysis, analysis_class)
KINOVEL_PLAIN_RECORD(Archive, archive_class)

#undef KINOVEL_PLAIN_RECORD

namespace {
// The buffer is turned into bytes once; if that fails, null is returned before any instance is
// made.
PyObject* downloaded_file(PythonClass& cls, std::string&& type, ByteBuffer&& data) {
  Ref bytes = Ref::steal(bytes_from_buffer(std::move(data)));
  if (!bytes) return nullptr;
  return make_instance<DownloadedFile>(cls.type(), std::move(type), BytesObject{std::move(bytes)});
}
}  // namespace

// MotionData and AnalysisData differ only in the class they are built as.
PyObject* Converter<MotionData>::to_py(MotionData&& value) {
  return downloaded_file(motion_data_class(), std::move(value.type), std::move(value.data));
}
PyObject* Converter<AnalysisData>::to_py(AnalysisData&& value) {
  return downloaded_file(analysis_data_class(), std::move(value.type), std::move(value.data));
}

}  // namespace kinovel::py
