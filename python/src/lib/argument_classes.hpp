#pragma once
// Classes Python code constructs and passes to KinovelService methods:
// SubjectParameters (the one mutable class), CheckerboardDetails, the two
// filter-frequency choices, TaggedMotionDataType and ExternalResultFile; and
// the conversions of these objects, and of data-type names, into the core's
// argument records. Text stored in an object (a placement, a gender) is
// checked only when a method converts it.

#include "classes.hpp"
#include "conversions.hpp"

#include "models/records.hpp"

namespace kinovel::py {

PythonClass& subject_parameters_class();
PythonClass& checkerboard_details_class();
PythonClass& filter_frequency_default_class();
PythonClass& filter_frequency_hz_class();
PythonClass& tagged_motion_data_type_class();
PythonClass& external_result_file_class();

// gender, then sex_at_birth, by their Python-facing names ("Invalid value: {}").
template <>
struct Converter<SubjectParameters> {
  static bool from_py(PyObject* object, SubjectParameters& out);
};

// placement must be "perpendicular" or "parallel".
template <>
struct Converter<CheckerboardDetails> {
  static bool from_py(PyObject* object, CheckerboardDetails& out);
};

// ValueError "filter_frequency must be FilterFrequencyDefault or
// FilterFrequencyHz" for anything else.
template <>
struct Converter<FilterFrequency> {
  static bool from_py(PyObject* object, FilterFrequency& out);
};

// A TaggedMotionDataType (tag, extension "bin") or one of the six names.
template <>
struct Converter<MotionDataType> {
  static bool from_py(PyObject* object, MotionDataType& out);
};

template <>
struct Converter<ExternalResultFile> {
  static bool from_py(PyObject* object, ExternalResultFile& out);
};

}  // namespace kinovel::py
