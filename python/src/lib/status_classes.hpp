/*
 * Declares one class accessor per status alternative, chosen by overloading on a
 * std::type_identity tag, and a template status_class<T>() that forwards to it. A Converter
 * specialization, limited by the StatusRecord concept to the five status variants, makes to_python
 * of any of them return status_object, a new instance of the active alternative's class.
 */
#pragma once
// One class per variant of the status records (ActivityStatusUploading,
// CalibrationStatusDone, ImportStatusCreatedSession, ...), each named like the
// record's alternative. Instances are made only by the module.

#include "classes.hpp"
#include "conversions.hpp"

#include <type_traits>

#include "models/statuses.hpp"

namespace kinovel::py {

// These are declarations only. The macro is undefined at the end so that the source file can
// define its own macro of the same name to generate the matching definitions.
#define KINOVEL_STATUS_CLASS(Alternative) \
  PythonClass& status_class(std::type_identity<Alternative>);

KINOVEL_STATUS_CLASS(ActivityStatusUploading)
KINOVEL_STATUS_CLASS(ActivityStatusProcessing)
KINOVEL_STATUS_CLASS(ActivityStatusReady)
KINOVEL_STATUS_CLASS(ActivityStatusAnalyzing)
KINOVEL_STATUS_CLASS(ActivityStatusFailed)
KINOVEL_STATUS_CLASS(CalibrationStatusUploading)
KINOVEL_STATUS_CLASS(CalibrationStatusProcessing)
KINOVEL_STATUS_CLASS(CalibrationStatusRecording)
KINOVEL_STATUS_CLASS(CalibrationStatusDone)
KINOVEL_STATUS_CLASS(AnalysisStatusProcessing)
KINOVEL_STATUS_CLASS(AnalysisStatusCompleted)
KINOVEL_STATUS_CLASS(AnalysisStatusFailed)
KINOVEL_STATUS_CLASS(ArchiveStatusProcessing)
KINOVEL_STATUS_CLASS(ArchiveStatusReady)
KINOVEL_STATUS_CLASS(ArchiveStatusFailed)
KINOVEL_STATUS_CLASS(ImportStatusCreatingSession)
KINOVEL_STATUS_CLASS(ImportStatusCreatedSession)
KINOVEL_STATUS_CLASS(ImportStatusUploadingVideo)
KINOVEL_STATUS_CLASS(ImportStatusProcessing)

#undef KINOVEL_STATUS_CLASS

template <class Alternative>
PythonClass& status_class() {
  // An alternative with no declared overload fails to compile here.
  return status_class(std::type_identity<Alternative>{});
}

// A new object of the class of the status's alternative.
PyObject* status_object(const ActivityStatus& status);
PyObject* status_object(const CalibrationStatus& status);
PyObject* status_object(const AnalysisStatus& status);
PyObject* status_object(const ArchiveStatus& status);
PyObject* status_object(const ImportStatus& status);

// Only the five variants match, so the alternatives themselves do not get this converter.
template <class T>
concept StatusRecord =
    std::is_same_v<T, ActivityStatus> || std::is_same_v<T, CalibrationStatus> ||
    std::is_same_v<T, AnalysisStatus> || std::is_same_v<T, ArchiveStatus> ||
    std::is_same_v<T, ImportStatus>;

template <StatusRecord Status>
struct Converter<Status> {
  static PyObject* to_py(const Status& status) { return status_object(status); }
};

}  // namespace kinovel::py
