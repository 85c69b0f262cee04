// The _kinovel extension module: its definition and the exec function that
// registers the exception classes and every class, in a fixed order, on the
// module and in its __all__.

#include "accepted_values.hpp"
#include "bytes_buffers.hpp"
#include "argument_classes.hpp"
#include "async_service.hpp"
#include "exceptions.hpp"
#include "left_out_observer.hpp"
#include "file_downloads.hpp"
#include "motion_reading.hpp"
#include "pickling.hpp"
#include "progress_observer.hpp"
#include "record_classes.hpp"
#include "ref.hpp"
#include "service_object.hpp"
#include "status_classes.hpp"

namespace kinovel::py {
namespace {

// Pairs a name published on the module and in __all__ with the accessor that yields its object.
struct ExportedName {
  const char* name;
  PyObject* (*get)();  // borrowed; null with an error set on failure
};

// Adapts a class accessor to ExportedName's get signature by returning its type object as a
// PyObject.
template <PythonClass& (*cls)()>
PyObject* class_object() {
  return reinterpret_cast<PyObject*>(cls().type());
}

// The same adaptation for the status class of one status alternative.
template <class Alternative>
PyObject* status_class_object() {
  return reinterpret_cast<PyObject*>(status_class<Alternative>().type());
}

// Registration order: the exceptions, KinovelService, then the other classes.
const ExportedName kExports[] = {
    {"KinovelError", &kinovel_error},
    {"AuthenticationError", &authentication_error},
    {"NotFoundError", &not_found_error},
    {"NetworkError", &network_error},
    {"UnsupportedOperationError", &unsupported_operation_error},
    {"KinovelService", &class_object<service_class>},
    {"Session", &class_object<session_class>},
    {"Activity", &class_object<activity_class>},
    {"ActivityResult", &class_object<activity_result_class>},
    {"Video", &class_object<video_class>},
    {"Subject", &class_object<subject_class>},
    {"SubjectParameters", &class_object<subject_parameters_class>},
    {"ActivityTag", &class_object<activity_tag_class>},
    {"MotionData", &class_object<motion_data_class>},
    {"AnalysisData", &class_object<analysis_data_class>},
    {"TaggedMotionDataType", &class_object<tagged_motion_data_type_class>},
    {"ExternalResultFile", &class_object<external_result_file_class>},
    {"Analysis", &class_object<analysis_class>},
    {"ActivityStatusUploading", &status_class_object<ActivityStatusUploading>},
    {"ActivityStatusProcessing", &status_class_object<ActivityStatusProcessing>},
    {"ActivityStatusReady", &status_class_object<ActivityStatusReady>},
    {"ActivityStatusAnalyzing", &status_class_object<ActivityStatusAnalyzing>},
    {"ActivityStatusFailed", &status_class_object<ActivityStatusFailed>},
    {"AnalysisStatusProcessing", &status_class_object<AnalysisStatusProcessing>},
    {"AnalysisStatusCompleted", &status_class_object<AnalysisStatusCompleted>},
    {"AnalysisStatusFailed", &status_class_object<AnalysisStatusFailed>},
    {"Archive", &class_object<archive_class>},
    {"ArchiveStatusProcessing", &status_class_object<ArchiveStatusProcessing>},
    {"ArchiveStatusReady", &status_class_object<ArchiveStatusReady>},
    {"ArchiveStatusFailed", &status_class_object<ArchiveStatusFailed>},
    {"CheckerboardDetails", &class_object<checkerboard_details_class>},
    {"CalibrationStatusRecording", &status_class_object<CalibrationStatusRecording>},
    {"CalibrationStatusUploading", &status_class_object<CalibrationStatusUploading>},
    {"CalibrationStatusProcessing", &status_class_object<CalibrationStatusProcessing>},
    {"CalibrationStatusDone", &status_class_object<CalibrationStatusDone>},
    {"FilterFrequencyDefault", &class_object<filter_frequency_default_class>},
    {"FilterFrequencyHz", &class_object<filter_frequency_hz_class>},
    {"ImportStatusCreatingSession", &status_class_object<ImportStatusCreatingSession>},
    {"ImportStatusCreatedSession", &status_class_object<ImportStatusCreatedSession>},
    {"ImportStatusUploadingVideo", &status_class_object<ImportStatusUploadingVideo>},
    {"ImportStatusProcessing", &status_class_object<ImportStatusProcessing>},
    {"MetricValueScalar", &class_object<metric_value_scalar_class>},
    {"MetricValueBilateral", &class_object<metric_value_bilateral_class>},
    {"Metric", &class_object<metric_class>},
    {"MetricsGroup", &class_object<metrics_group_class>},
    {"ActivityMetrics", &class_object<activity_metrics_class>},
};

// Appends `name` to __all__ (created if missing) and sets the attribute.
bool add_name(PyObject* module, const char* name, PyObject* value) {
  // A missing __all__ raises AttributeError, which is handled below; any other lookup error is
  // passed on.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The new list is stored on the module before the first append, so later names append to the
    // same list.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return false;
  // Appending by method call works for any __all__ object that has an append method.
  Ref appended = Ref::steal(PyObject_CallMethod(all.get(), "append", "O", text.get()));
  if (!appended) return false;
  // The attribute is set after the append, so if setting it fails the name is already listed in
  // __all__.
  return PyObject_SetAttrString(module, name, value) == 0;
}

int exec_module(PyObject* module) {
  // The Py_mod_exec slot receives the object created for the module; anything that is not a module
  // fails with a TypeError.
  if (!PyModule_Check(module)) {
    raise_not_instance(module, "module");
    return -1;
  }
  // Creating the classes allocates in C++: a failure there must become a
  // Python exception, not unwind through the interpreter's import machinery.
  PyObject* done = guarded([&]() -> PyObject* {
    // Names are added in kExports order, and the first failing accessor or add_name stops the loop
    // with its error set.
    for (const ExportedName& exported : kExports) {
      PyObject* value = exported.get();
      if (value == nullptr || !add_name(module, exported.name, value)) return nullptr;
    }
    // The || chains stop at the first registration that returns false, leaving the rest
    // unregistered.
    if (!add_reconstructor(module) || !add_motion_reader(module) || !add_file_downloads(module)) return nullptr;
    if (!add_progress_function(module) || !add_left_out_function(module) ||
        !add_accepted_values_function(module)) {
      return nullptr;
    }
    // Not among the exported names: kinovel.aio publishes it as AsyncKinovelService.
    PyObject* async_service = class_object<async_service_class>();
    // PyModule_AddObjectRef adds its own reference, so the borrowed type object needs no extra
    // incref.
    if (!async_service || PyModule_AddObjectRef(module, "_AsyncKinovelService", async_service) < 0) return nullptr;
    // The bytes allocator is installed only after every registration has succeeded.
    install_bytes_allocator();
    // None serves as a non-null marker of success, since guarded yields null for both errors and
    // exceptions.
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  // Releases the None marker; exec_module reports success with 0.
  Py_DECREF(done);
  return 0;
}

// Multi-phase initialisation: the only slot runs exec_module, and {0, nullptr} ends the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size 0 gives the module no per-module state; the doc is empty, and there are no module-level
// methods or traverse, clear or free functions.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_kinovel",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kinovel::py

// PyModuleDef_Init returns the definition itself, after which the interpreter creates the module
// and runs the exec slot.
PyMODINIT_FUNC PyInit__kinovel() { return PyModuleDef_Init(&kinovel::py::module_definition); }
