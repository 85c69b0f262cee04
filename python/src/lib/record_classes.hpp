#pragma once
// The read-only classes that carry the core's records into Python: Session,
// Activity, Video, ActivityResult, Subject, ActivityTag, Analysis, Archive,
// MotionData, AnalysisData, ActivityMetrics, MetricsGroup, Metric and the two
// metric value classes. None can be constructed from Python.
//
// to_python(record) builds a new object (nested records become objects once,
// stored inside); from_python(object, record) reads an instance of the class,
// or of a subclass, back into a record.

#include "classes.hpp"
#include "conversions.hpp"

#include "models/records.hpp"

namespace kinovel::py {

PythonClass& session_class();
PythonClass& activity_class();
PythonClass& activity_result_class();
PythonClass& video_class();
PythonClass& subject_class();
PythonClass& activity_tag_class();
PythonClass& motion_data_class();
PythonClass& analysis_data_class();
PythonClass& analysis_class();
PythonClass& archive_class();
PythonClass& metric_value_scalar_class();
PythonClass& metric_value_bilateral_class();
PythonClass& metric_class();
PythonClass& metrics_group_class();
PythonClass& activity_metrics_class();

// A record is moved into its object; one that is still needed is copied first.
#define KINOVEL_RECORD_CONVERTER(Record)                                           \
  template <>                                                                      \
  struct Converter<Record> {                                                       \
    static PyObject* to_py(Record&& value);                                        \
    static PyObject* to_py(const Record& value) { return to_py(Record(value)); }  \
    static bool from_py(PyObject* object, Record& out);                            \
  };

KINOVEL_RECORD_CONVERTER(Session)
KINOVEL_RECORD_CONVERTER(Activity)
KINOVEL_RECORD_CONVERTER(ActivityResult)
KINOVEL_RECORD_CONVERTER(Video)
KINOVEL_RECORD_CONVERTER(Subject)
KINOVEL_RECORD_CONVERTER(ActivityTag)
KINOVEL_RECORD_CONVERTER(Analysis)
KINOVEL_RECORD_CONVERTER(Archive)
KINOVEL_RECORD_CONVERTER(MetricValue)
KINOVEL_RECORD_CONVERTER(Metric)
KINOVEL_RECORD_CONVERTER(MetricsGroup)
KINOVEL_RECORD_CONVERTER(ActivityMetrics)

#undef KINOVEL_RECORD_CONVERTER

// Downloaded files: the content's buffer becomes the object's bytes as it is,
// without a copy, so they are only moved in (and never read back).
template <>
struct Converter<MotionData> {
  static PyObject* to_py(MotionData&& value);
};
template <>
struct Converter<AnalysisData> {
  static PyObject* to_py(AnalysisData&& value);
};

}  // namespace kinovel::py
