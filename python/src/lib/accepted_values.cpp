/*
 * Builds the module's private functions that report, from the same tables the argument parsers
 * use, the names each enumeration accepts and the service's activity-type ids. names_of turns any
 * table of rows that have a name into a tuple. kAccepted pairs each dictionary key with a function
 * that makes that tuple, and accepted_values gathers them into one dict. Each step returns a new
 * reference, or null with a Python error set, and guarded wraps both entry points.
 */
#include "accepted_values.hpp"

#include <cstddef>

#include "conversions.hpp"
#include "exceptions.hpp"
#include "motion_reading.hpp"

#include "models/enums.hpp"

namespace kinovel::py {

namespace {

// A tuple of the rows' names, in the tables' order. New reference, or null.
template <class Rows>
PyObject* names_of(const Rows& rows) {
  // The tuple is sized from the table up front and filled in place; PyTuple_SET_ITEM steals each
  // name, so no per-item release is needed.
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(rows))));
  if (!names) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& row : rows) {
    PyObject* name = text_to_python(row.name);
    // Leaving here drops the partly filled tuple; its unset slots are still null, which a tuple's
    // deallocation tolerates.
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(names.get(), index++, name);
  }
  return names.release();
}

template <class E>
PyObject* enum_names() {
  return names_of(enum_rows<E>());
}

PyObject* motion_formats() { return names_of(motion_format_names()); }
PyObject* motion_kinds() { return names_of(motion_kind_names()); }

struct AcceptedSet {
  const char* key;
  PyObject* (*names)();
};

// Every enumeration of the arguments, and the motion table's kinds (which
// kinovel.data hands on).
constexpr AcceptedSet kAccepted[] = {
    {"activity_type", &enum_names<ActivityType>},
    {"framerate", &enum_names<Framerate>},
    {"opensim_model", &enum_names<OpenSimModel>},
    {"scaling_setup", &enum_names<ScalingSetup>},
    {"core_engine", &enum_names<CoreEngine>},
    {"data_sharing", &enum_names<DataSharing>},
    {"gender", &enum_names<Gender>},
    {"sex_at_birth", &enum_names<SexAtBirth>},
    {"checkerboard_placement", &enum_names<CheckerboardPlacement>},
    {"video_version", &enum_names<VideoVersion>},
    {"activity_sort_order", &enum_names<ActivitySortOrder>},
    {"motion_data_type", &enum_names<MotionDataKind>},
    {"analysis_data_type", &enum_names<AnalysisDataType>},
    {"result_file_format", &enum_names<ResultFileFormat>},
    {"motion_format", &motion_formats},
    {"motion_kind", &motion_kinds},
};

PyObject* accepted_values(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    // The tuples are built afresh on every call.
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    for (const AcceptedSet& set : kAccepted) {
      Ref names = Ref::steal(set.names());
      // PyDict_SetItemString takes its own reference, so names can be dropped at the end of each
      // iteration.
      if (!names || PyDict_SetItemString(values.get(), set.key, names.get()) < 0) return nullptr;
    }
    return values.release();
  });
}

// The service's activity-type ids and their names: records and metrics carry
// the id, people read the name.
PyObject* activity_type_ids(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    Ref names = Ref::steal(PyDict_New());
    if (!names) return nullptr;
    // Ids are the keys, so if an id appeared twice in kActivityTypes only its later name would
    // remain.
    for (const ActivityTypeRow& row : kActivityTypes) {
      Ref id = Ref::steal(PyLong_FromLong(row.id));
      Ref name = Ref::steal(text_to_python(row.name));
      if (!id || !name || PyDict_SetItem(names.get(), id.get(), name.get()) < 0) return nullptr;
    }
    return names.release();
  });
}

// The empty entry ends the table; with METH_NOARGS the second argument is always null, and both
// functions ignore it.
PyMethodDef accepted_values_functions[] = {
    {"_accepted_values", &accepted_values, METH_NOARGS,
     "_accepted_values()\n--\n\n"
     "For each enumeration an argument takes, the tuple of the names it accepts."},
    {"_activity_type_ids", &activity_type_ids, METH_NOARGS,
     "_activity_type_ids()\n--\n\n"
     "The service's activity-type ids, each with its activity type's name."},
    {},
};

}  // namespace

bool add_accepted_values_function(PyObject* module) {
  // PyModule_AddFunctions returns 0 on success and -1 with an exception set, which gives this
  // function's contract.
  return PyModule_AddFunctions(module, accepted_values_functions) == 0;
}

}  // namespace kinovel::py
