/*
 * Turns status records into Python objects. Each alternative of the five status variants has its
 * own class, made on first use, and status_object visits the variant to build an instance of the
 * active alternative's class. Most classes hold the alternative itself as payload and expose its
 * fields through static property tables with docstrings. The analyzing alternative is the
 * exception: its payload also holds the task already converted to a Python object, which its
 * `task` property reads.
 */
#include "status_classes.hpp"

#include <variant>

#include "record_classes.hpp"

namespace kinovel::py {
namespace {

// ActivityStatusAnalyzing keeps its task as one Analysis object.
struct AnalyzingObject : ActivityStatusAnalyzing {
  // Filled once, in new_status, before the instance exists, so every analyzing instance carries
  // its converted task.
  Ref task_object;
};

// This is the generic path: the instance's payload is built from the alternative alone, with no
// extra state.
template <class Alternative>
PyObject* new_status(const Alternative& status) {
  return make_instance<Alternative>(status_class<Alternative>().type(), status);
}

// As a plain function, this overload wins over the template for an exact ActivityStatusAnalyzing
// argument, so analyzing statuses always come here. The task is converted before the instance is
// made, so a failed conversion returns null with nothing else allocated.
PyObject* new_status(const ActivityStatusAnalyzing& status) {
  Ref task = Ref::steal(to_python(status.task));
  if (!task) return nullptr;
  return make_instance<AnalyzingObject>(status_class<ActivityStatusAnalyzing>().type(), status,
                                        std::move(task));
}

template <class Variant>
PyObject* visit_status(const Variant& status) {
  // std::visit calls new_status for whichever alternative is active. Every overload returns
  // PyObject*, which keeps the visitor's return types equal, as std::visit requires.
  return std::visit([](const auto& alternative) { return new_status(alternative); }, status);
}

// These docs are shared by the tables whose `uploaded` fields (three tables) and `total` fields
// (two tables) mean the same thing.
constexpr const char* kUploadedDoc = "Number of videos successfully uploaded so far.";
constexpr const char* kTotalFromCamerasDoc = "Total number of videos expected from all cameras.";

// Each table ends with an empty entry, the sentinel at which CPython stops reading a PyGetSetDef
// array.
PyGetSetDef activity_uploading_properties[] = {
    Properties<ActivityStatusUploading>::field<&ActivityStatusUploading::uploaded>("uploaded",
                                                                                   kUploadedDoc),
    Properties<ActivityStatusUploading>::field<&ActivityStatusUploading::total>(
        "total", kTotalFromCamerasDoc),
    {},
};

// Declared on AnalyzingObject, the payload registered for this class, because task_object exists
// only there.
PyGetSetDef activity_analyzing_properties[] = {
    Properties<AnalyzingObject>::object<&AnalyzingObject::task_object,
                                        &ActivityStatusAnalyzing::task>(
        "task", "The analysis task. Pass to `analysis_status` to track progress."),
    {},
};

PyGetSetDef calibration_uploading_properties[] = {
    Properties<CalibrationStatusUploading>::field<&CalibrationStatusUploading::uploaded>(
        "uploaded", kUploadedDoc),
    Properties<CalibrationStatusUploading>::field<&CalibrationStatusUploading::total>(
        "total", kTotalFromCamerasDoc),
    {},
};

PyGetSetDef calibration_processing_properties[] = {
    Properties<CalibrationStatusProcessing>::field<&CalibrationStatusProcessing::percent>(
        "percent", "Processing completion percentage (0\u2013100), or ``None`` if unavailable."),
    {},
};

PyGetSetDef import_created_session_properties[] = {
    Properties<ImportStatusCreatedSession>::field<&ImportStatusCreatedSession::session_id>(
        "session_id", "ID of the newly created session."),
    {},
};

using UploadingVideoProps = Properties<ImportStatusUploadingVideo>;
// The import upload reuses kUploadedDoc but gives `total` its own text: here it counts videos to
// upload, not videos from cameras.
PyGetSetDef import_uploading_video_properties[] = {
    UploadingVideoProps::field<&ImportStatusUploadingVideo::trial>(
        "trial", "Name of the trial whose video is being uploaded."),
    UploadingVideoProps::field<&ImportStatusUploadingVideo::uploaded>("uploaded", kUploadedDoc),
    UploadingVideoProps::field<&ImportStatusUploadingVideo::total>(
        "total", "Total number of videos to upload."),
    {},
};

// With the default null, with_properties gets no table; this is for statuses that carry no fields.
template <class Payload>
ClassSpec status_spec(const char* name, const char* doc, PyGetSetDef* properties = nullptr) {
  return value_class<Payload>(name, doc).with_properties(properties);
}

}  // namespace

// The class name is the alternative's name.
#define KINOVEL_STATUS_CLASS(Alternative, Payload, ...)                                  \
  PythonClass& status_class(std::type_identity<Alternative>) {                           \
    static PythonClass cls(status_spec<Payload>("builtins." #Alternative, __VA_ARGS__)); \
    return cls;                                                                          \
  }

// Each use defines one status_class overload whose class is a function-local static, built on the
// first call. The Python name is "builtins." plus the alternative's name, and the remaining
// arguments are the docstring and an optional property table. Only ActivityStatusAnalyzing uses a
// payload that differs from its alternative.
KINOVEL_STATUS_CLASS(ActivityStatusUploading, ActivityStatusUploading,
                     "Videos are being uploaded from cameras.", activity_uploading_properties)
KINOVEL_STATUS_CLASS(ActivityStatusProcessing, ActivityStatusProcessing,
                     "Videos have been uploaded and are being processed.")
KINOVEL_STATUS_CLASS(ActivityStatusReady, ActivityStatusReady,
                     "Processing is complete. The activity is ready for analysis.")
KINOVEL_STATUS_CLASS(ActivityStatusAnalyzing, AnalyzingObject,
                     "Analysis has been triggered and is in progress.",
                     activity_analyzing_properties)
KINOVEL_STATUS_CLASS(ActivityStatusFailed, ActivityStatusFailed, "Processing failed.")
KINOVEL_STATUS_CLASS(CalibrationStatusUploading, CalibrationStatusUploading,
                     "Videos are being uploaded from cameras.", calibration_uploading_properties)
KINOVEL_STATUS_CLASS(CalibrationStatusProcessing, CalibrationStatusProcessing,
                     "The server is processing the uploaded videos.",
                     calibration_processing_properties)
KINOVEL_STATUS_CLASS(CalibrationStatusRecording, CalibrationStatusRecording,
                     "All cameras are actively recording.")
KINOVEL_STATUS_CLASS(CalibrationStatusDone, CalibrationStatusDone,
                     "Calibration completed successfully.")
KINOVEL_STATUS_CLASS(AnalysisStatusProcessing, AnalysisStatusProcessing,
                     "Analysis is in progress.")
KINOVEL_STATUS_CLASS(AnalysisStatusCompleted, AnalysisStatusCompleted,
                     "Analysis completed successfully.")
KINOVEL_STATUS_CLASS(AnalysisStatusFailed, AnalysisStatusFailed, "Analysis failed.")
KINOVEL_STATUS_CLASS(ArchiveStatusProcessing, ArchiveStatusProcessing,
                     "Archive is being prepared.")
KINOVEL_STATUS_CLASS(ArchiveStatusReady, ArchiveStatusReady, "Archive is ready for download.")
KINOVEL_STATUS_CLASS(ArchiveStatusFailed, ArchiveStatusFailed, "Archive preparation failed.")
KINOVEL_STATUS_CLASS(ImportStatusCreatingSession, ImportStatusCreatingSession,
                     "Creating a new session for the transfer.")
KINOVEL_STATUS_CLASS(ImportStatusCreatedSession, ImportStatusCreatedSession,
                     "Session created successfully.", import_created_session_properties)
KINOVEL_STATUS_CLASS(ImportStatusUploadingVideo, ImportStatusUploadingVideo,
                     "Uploading a video during a session import.",
                     import_uploading_video_properties)
KINOVEL_STATUS_CLASS(ImportStatusProcessing, ImportStatusProcessing,
                     "Videos uploaded; server is processing the trial.")

#undef KINOVEL_STATUS_CLASS

PyObject* status_object(const ActivityStatus& status) { return visit_status(status); }
// All five overloads share visit_status; only the variant type differs.
PyObject* status_object(const CalibrationStatus& status) { return visit_status(status); }
PyObject* status_object(const AnalysisStatus& status) { return visit_status(status); }
PyObject* status_object(const ArchiveStatus& status) { return visit_status(status); }
PyObject* status_object(const ImportStatus& status) { return visit_status(status); }

}  // namespace kinovel::py
