// KinovelService's methods, in registration order: one method_def<Entry>()
// per operation (see bridge.hpp and README.md).

#include "service_methods.hpp"

#include "argument_classes.hpp"
#include "async_bridge.hpp"
#include "bridge.hpp"
#include "bytes_buffers.hpp"
#include "methods_calibration.hpp"
#include "methods_import.hpp"
#include "record_classes.hpp"
#include "status_classes.hpp"

#include "provider/activities.hpp"
#include "provider/analysis.hpp"
#include "provider/archives.hpp"
#include "provider/downloads.hpp"
#include "provider/sessions.hpp"

namespace kinovel::py {

namespace {

// Lists every session and takes no arguments beyond the call itself; like every other read-only
// entry here it asks for a Shared borrow, while entries that create or change something ask for
// Exclusive.
struct SessionList {
  static constexpr const char* name = "session_list";
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<Session>> start(Call& call) { return provider::session_list(call.client()); }
};

// The one parameter, session_id, is read into a std::string and moved into the provider call, so
// the request owns its copy of the id.
struct GetSession {
  static constexpr const char* name = "get_session";
  static constexpr Param params[] = {{"session_id"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Session> start(Call& call) {
    std::string id;
    // A failed conversion returns an empty Started and the provider is never called; every entry
    // below follows this early return.
    if (!call.convert(0, id)) return {};
    return provider::get_session(call.client(), std::move(id));
  }
};

// Exclusive because it creates a session; with no params array, the method takes no arguments.
struct CreateSession {
  static constexpr const char* name = "create_session";
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Session> start(Call& call) { return provider::create_session(call.client()); }
};

// Seven parameters, whose indices 0 to 6 follow this array's order; the conversions below use
// those indices, not the order they run in.
struct ConfigureSession {
  static constexpr const char* name = "configure_session";
  static constexpr Param params[] = {{"session"},       {"framerate"},   {"opensim_model"},
                                     {"scaling_setup"}, {"core_engine"}, {"filter_frequency"},
                                     {"data_sharing"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  // Replaces the shared kErrorsDoc, because this method can also fail on a bad filter_frequency
  // value.
  static constexpr const char* doc =
      "# Errors\n\nReturns a `KinovelError` subclass on network or API failure, or a\n"
      "`ValueError` if `filter_frequency` is not a recognised type.";
  static Started<void> start(Call& call) {
    Session session;
    provider::SessionSettings settings;
    // The session first, then the settings in the order an import reads a
    // session config's attributes (data_sharing before filter_frequency), so
    // the two methods name the same bad value first.
    if (!call.convert(0, session) || !call.convert(1, settings.framerate) ||
        !call.convert(2, settings.opensim_model) || !call.convert(3, settings.scaling_setup) ||
        !call.convert(4, settings.core_engine) || !call.convert(6, settings.data_sharing) ||
        !call.convert(5, settings.filter_frequency))
      return {};
    // Only the session's id reaches the provider; the rest of the converted Session record is
    // dropped.
    settings.session_id = std::move(session.id);
    return provider::configure_session(call.client(), std::move(settings));
  }
};

struct SubjectList {
  static constexpr const char* name = "subject_list";
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<Subject>> start(Call& call) { return provider::subject_list(call.client()); }
};

// The parameters argument is converted into a whole SubjectParameters value before any request is
// made.
struct CreateSubject {
  static constexpr const char* name = "create_subject";
  static constexpr Param params[] = {{"parameters"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Subject> start(Call& call) {
    SubjectParameters parameters;
    if (!call.convert(0, parameters)) return {};
    return provider::create_subject(call.client(), std::move(parameters));
  }
};

// start_index and count are unsigned 32-bit and subject_id is signed 32-bit, so each argument must
// convert into that C++ type before the call goes ahead.
struct ActivitiesForSubject {
  static constexpr const char* name = "activities_for_subject";
  static constexpr Param params[] = {{"subject_id"}, {"start_index"}, {"count"}, {"sort"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<Activity>> start(Call& call) {
    std::int32_t subject_id = 0;
    std::uint32_t start_index = 0, count = 0;
    ActivitySortOrder sort{};
    // The conversions run left to right and stop at the first failure, so the first bad argument
    // in parameter order is the one reported.
    if (!call.convert(0, subject_id) || !call.convert(1, start_index) || !call.convert(2, count) ||
        !call.convert(3, sort))
      return {};
    return provider::activities_for_subject(call.client(), subject_id, start_index, count, sort);
  }
};

struct FetchActivity {
  static constexpr const char* name = "fetch_activity";
  static constexpr Param params[] = {{"activity_id"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Activity> start(Call& call) {
    std::string id;
    if (!call.convert(0, id)) return {};
    return provider::fetch_activity(call.client(), std::move(id));
  }
};

// The three later parameters carry a true flag in their Param entries, unlike activity.
struct UpdateActivity {
  static constexpr const char* name = "update_activity";
  static constexpr Param params[] = {{"activity"}, {"add_tags", true}, {"remove_tags", true}, {"name", true}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Activity> start(Call& call) {
    Activity activity;
    provider::ActivityUpdate update;
    // The activity and the update travel separately: the record says which activity is changed,
    // and ActivityUpdate holds the tags to add and remove and the new name.
    if (!call.convert(0, activity) || !call.convert(1, update.add_tags) ||
        !call.convert(2, update.remove_tags) || !call.convert(3, update.name))
      return {};
    return provider::update_activity(call.client(), std::move(activity), std::move(update));
  }
};

// The whole Activity record is converted and moved into the provider, not just an id; the
// operation yields nothing (Started<void>).
struct DeleteActivity {
  static constexpr const char* name = "delete_activity";
  static constexpr Param params[] = {{"activity"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<void> start(Call& call) {
    Activity activity;
    if (!call.convert(0, activity)) return {};
    return provider::delete_activity(call.client(), std::move(activity));
  }
};

struct ActivityTags {
  static constexpr const char* name = "activity_tags";
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<ActivityTag>> start(Call& call) { return provider::activity_tags(call.client()); }
};

// session_id is taken as a plain string here, while other methods take a Session object and use
// its id.
struct ActivityList {
  static constexpr const char* name = "activity_list";
  static constexpr Param params[] = {{"session_id"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<Activity>> start(Call& call) {
    std::string id;
    if (!call.convert(0, id)) return {};
    return provider::activity_list(call.client(), std::move(id));
  }
};

// The provider yields one ByteBuffer per video; result below turns each into a bytes object.
struct VideosForActivity {
  static constexpr const char* name = "videos_for_activity";
  static constexpr Param params[] = {{"trial"}, {"version"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<ByteBuffer>> start(Call& call) {
    Activity trial;
    VideoVersion version{};
    if (!call.convert(0, trial) || !call.convert(1, version)) return {};
    return provider::videos_for_activity(call.client(), std::move(trial), version);
  }
  // Converts the buffers into a list of bytes objects, consuming them; bytes_from_buffer returns
  // null on error, which this passes straight back.
  static PyObject* result(std::vector<ByteBuffer>&& videos) {
    // PyList_New leaves every slot empty, so an early return from the loop hands a part-filled
    // list to the Ref, whose release of it also frees the bytes already stored.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(videos.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < videos.size(); ++i) {
      // Each buffer is moved, so it becomes its bytes object without a copy, and the vector's
      // entries are left moved-from.
      PyObject* bytes = bytes_from_buffer(std::move(videos[i]));
      if (!bytes) return nullptr;
      // PyList_SET_ITEM takes over the new reference from bytes_from_buffer, so no Ref is needed
      // for the item.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bytes);
    }
    // Ownership of the filled list goes to the caller as a raw new reference.
    return list.release();
  }
};

// Declares no result; Converter<MotionData> offers only a moving to_py, so these downloads are
// handed over rather than copied.
struct MotionDataForActivity {
  static constexpr const char* name = "motion_data_for_activity";
  static constexpr Param params[] = {{"trial"}, {"data_types"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<MotionData>> start(Call& call) {
    Activity trial;
    std::vector<MotionDataType> types;
    if (!call.convert(0, trial) || !call.convert(1, types)) return {};
    return provider::motion_data_for_activity(call.client(), std::move(trial), std::move(types));
  }
};

// Same shape as MotionDataForActivity, with AnalysisDataType selecting which analysis files to
// fetch.
struct AnalysisDataForActivity {
  static constexpr const char* name = "analysis_data_for_activity";
  static constexpr Param params[] = {{"trial"}, {"data_types"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<AnalysisData>> start(Call& call) {
    Activity trial;
    std::vector<AnalysisDataType> types;
    if (!call.convert(0, trial) || !call.convert(1, types)) return {};
    return provider::analysis_data_for_activity(call.client(), std::move(trial), std::move(types));
  }
};

struct ActivityMetricsMethod {
  static constexpr const char* name = "activity_metrics";
  static constexpr Param params[] = {{"activity_id"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  // The result is optional: an activity may have no metrics.
  static Started<std::optional<ActivityMetrics>> start(Call& call) {
    std::string id;
    if (!call.convert(0, id)) return {};
    return provider::activity_metrics(call.client(), std::move(id));
  }
};

struct SubjectMetrics {
  static constexpr const char* name = "subject_metrics";
  static constexpr Param params[] = {{"subject_id"}, {"start"}, {"end"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<std::vector<ActivityMetrics>> start(Call& call) {
    std::int32_t subject_id = 0;
    // The start and end parameters are read into from and to, both optional strings passed on
    // unchanged.
    std::optional<std::string> from, to;
    if (!call.convert(0, subject_id) || !call.convert(1, from) || !call.convert(2, to)) return {};
    return provider::subject_metrics(call.client(), subject_id, std::move(from), std::move(to));
  }
};

struct ActivityStatusMethod {
  static constexpr const char* name = "activity_status";
  static constexpr Param params[] = {{"trial"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<ActivityStatus> start(Call& call) {
    Activity trial;
    if (!call.convert(0, trial)) return {};
    return provider::activity_status(call.client(), std::move(trial));
  }
};

// Parameter order puts activity_type first, then trial and session, matching index order in the
// conversions below.
struct StartAnalysis {
  static constexpr const char* name = "start_analysis";
  static constexpr Param params[] = {{"activity_type"}, {"trial"}, {"session"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Analysis> start(Call& call) {
    ActivityType type{};
    Activity trial;
    Session session;
    if (!call.convert(0, type) || !call.convert(1, trial) || !call.convert(2, session)) return {};
    // The trial is moved in whole, but from the session only its id is passed.
    return provider::start_analysis(call.client(), type, std::move(trial), std::move(session.id));
  }
};

// Takes back an Analysis record that start_analysis returned to Python, read through its
// converter.
struct AnalysisStatusMethod {
  static constexpr const char* name = "analysis_status";
  static constexpr Param params[] = {{"task"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<AnalysisStatus> start(Call& call) {
    Analysis task;
    if (!call.convert(0, task)) return {};
    return provider::analysis_status(call.client(), std::move(task));
  }
};

// Only the session's id and the with_videos flag go to the provider; Exclusive because it starts
// the preparation of an archive.
struct PrepareArchive {
  static constexpr const char* name = "prepare_archive";
  static constexpr Param params[] = {{"session"}, {"with_videos"}};
  static constexpr Borrow borrow = Borrow::Exclusive;
  static constexpr const char* doc = kErrorsDoc;
  static Started<Archive> start(Call& call) {
    Session session;
    bool with_videos = false;
    if (!call.convert(0, session) || !call.convert(1, with_videos)) return {};
    return provider::prepare_archive(call.client(), std::move(session.id), with_videos);
  }
};

struct ArchiveStatusMethod {
  static constexpr const char* name = "archive_status";
  static constexpr Param params[] = {{"archive"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<ArchiveStatus> start(Call& call) {
    Archive archive;
    if (!call.convert(0, archive)) return {};
    return provider::archive_status(call.client(), std::move(archive));
  }
};

// Downloads the prepared archive; the buffer becomes a bytes object in result below.
struct ArchiveData {
  static constexpr const char* name = "archive_data";
  static constexpr Param params[] = {{"archive"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<ByteBuffer> start(Call& call) {
    Archive archive;
    if (!call.convert(0, archive)) return {};
    return provider::archive_data(call.client(), std::move(archive));
  }
  // The buffer is moved, so the archive's bytes are not copied again on the way out.
  static PyObject* result(ByteBuffer&& data) { return bytes_from_buffer(std::move(data)); }
};


// Every operation of the service, in the order the stubs list them (the
// class's __dict__ keeps it), through one bridge.
template <template <class> class Through>
PyMethodDef* method_table() {
  // A function-local static, so each instantiation of Through builds its table once, on first
  // call, and returns the same array afterwards; the blocking and awaitable tables are two
  // separate arrays. Entries such as AddMotionDataToActivity, StartRecording and ImportSession
  // come from the included method headers.
  static PyMethodDef methods[] = {
      Through<SessionList>::def(),
      Through<GetSession>::def(),
      Through<CreateSession>::def(),
      Through<ConfigureSession>::def(),
      Through<SubjectList>::def(),
      Through<CreateSubject>::def(),
      Through<ActivitiesForSubject>::def(),
      Through<FetchActivity>::def(),
      Through<UpdateActivity>::def(),
      Through<DeleteActivity>::def(),
      Through<ActivityTags>::def(),
      Through<ActivityList>::def(),
      Through<VideosForActivity>::def(),
      Through<MotionDataForActivity>::def(),
      Through<AnalysisDataForActivity>::def(),
      Through<AddMotionDataToActivity>::def(),
      Through<ActivityMetricsMethod>::def(),
      Through<SubjectMetrics>::def(),
      Through<ActivityStatusMethod>::def(),
      Through<StartAnalysis>::def(),
      Through<AnalysisStatusMethod>::def(),
      Through<StartRecording>::def(),
      Through<StopRecording>::def(),
      Through<CalibrateCamera>::def(),
      Through<CalibrateSubject>::def(),
      Through<ImportSession>::def(),
      Through<PrepareArchive>::def(),
      Through<ArchiveStatusMethod>::def(),
      Through<ArchiveData>::def(),
      {},
  };
  // The table lives in static storage, so the pointer stays valid for as long as Python keeps the
  // method definitions; the closing {} is the all-zero sentinel that ends a PyMethodDef array.
  return methods;
}

// Adapts method_def to the single def() the table calls, giving the synchronous methods.
template <class Entry>
struct Blocking {
  static PyMethodDef def() { return method_def<Entry>(); }
};

// Same adapter over async_method_def, so the awaitable service gets the same entries, names and
// order.
template <class Entry>
struct Awaitable {
  static PyMethodDef def() { return async_method_def<Entry>(); }
};

}  // namespace

// Both tables come from the one list, so adding an entry to method_table adds it to both services.
PyMethodDef* service_methods() { return method_table<Blocking>(); }
PyMethodDef* async_service_methods() { return method_table<Awaitable>(); }

}  // namespace kinovel::py
