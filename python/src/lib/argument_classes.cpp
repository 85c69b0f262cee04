/*
 * Defines the Python value classes that callers build to pass structured arguments, and the
 * Converters that turn instances of them back into core records. Each constructor matches its
 * arguments against a Param table, converts each slot with argument, and stores the result as the
 * instance's payload through make_instance. The property tables expose those payload fields to
 * Python. Each class accessor builds its PythonClass once, in a function-local static. Enumerated
 * text such as gender or placement is kept as given and is parsed to its enum only in from_py, so
 * a bad name is reported when the value is converted.
 */
#include "argument_classes.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "borrow.hpp"
#include "exceptions.hpp"

namespace kinovel::py {
namespace {

// Matches the constructor's arguments against `params`, naming the class in
// errors, into `values` (one slot per parameter).
template <std::size_t N>
bool match(const char* class_name, const Param (&params)[N], PyObject* args, PyObject* kwargs,
           PyObject** values) {
  // match_arguments fills one slot of values per parameter, in the order of params;
  // optional_argument treats a null slot as an omitted argument.
  return match_arguments(Signature{class_name, params}, args, kwargs, values);
}

// An omitted optional argument keeps the default already in `out`.
template <class T>
bool optional_argument(const char* name, PyObject* object, T& out) {
  return object == nullptr || argument(name, object, out);
}

// --- SubjectParameters ---------------------------------------------------------

// Stored as given; gender and sex_at_birth are checked on use.
struct SubjectParametersObject {
  std::string name;
  double weight = 0;
  double height = 0;
  std::optional<std::int32_t> birth_year;
  std::string sex_at_birth;
  std::string gender;
  std::string characteristics;
  // from_py holds this as a shared borrow while it reads the fields.
  BorrowFlag borrow{};
};

// Entries marked true are optional; this order fixes the slot indices v[0] to v[6] that the
// constructor reads.
constexpr Param kSubjectParams[] = {{"name"},
                                    {"weight"},
                                    {"height"},
                                    {"birth_year", true},
                                    {"sex_at_birth", true},
                                    {"gender", true},
                                    {"characteristics", true}};

PyObject* construct_subject_parameters(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // One slot for each entry of kSubjectParams.
    PyObject* v[7];
    if (!match("SubjectParameters", kSubjectParams, args, kwargs, v)) return nullptr;
    std::string name;
    double weight = 0;
    double height = 0;
    std::optional<std::int32_t> birth_year;
    // Used when the argument is left out, matching the defaults shown in the class's text
    // signature.
    std::string sex_at_birth = "no_response";
    std::string gender = "no_response";
    std::string characteristics;
    // Converts in parameter order and stops at the first failure, which leaves that argument's
    // error set.
    if (!argument("name", v[0], name) || !argument("weight", v[1], weight) ||
        !argument("height", v[2], height) || !optional_argument("birth_year", v[3], birth_year) ||
        !optional_argument("sex_at_birth", v[4], sex_at_birth) ||
        !optional_argument("gender", v[5], gender) ||
        !optional_argument("characteristics", v[6], characteristics)) {
      return nullptr;
    }
    // Arguments follow SubjectParametersObject's field order; borrow keeps its default.
    return make_instance<SubjectParametersObject>(type, std::move(name), weight, height,
                                                  birth_year, std::move(sex_at_birth),
                                                  std::move(gender), std::move(characteristics));
  });
}

using SubjectProps = Properties<SubjectParametersObject>;
// Each entry names a payload field and its docstring; the empty entry ends the table, as
// PyGetSetDef arrays require.
PyGetSetDef subject_parameters_properties[] = {
    SubjectProps::read_write<&SubjectParametersObject::name>("name", "Display name."),
    SubjectProps::read_write<&SubjectParametersObject::weight>("weight", "Weight in kilograms."),
    SubjectProps::read_write<&SubjectParametersObject::height>("height",
                                                               "Height in centimetres."),
    SubjectProps::read_write<&SubjectParametersObject::birth_year>(
        "birth_year", "Year of birth, or ``None`` if not provided."),
    SubjectProps::read_write<&SubjectParametersObject::sex_at_birth>("sex_at_birth",
                                                                     "Sex assigned at birth."),
    SubjectProps::read_write<&SubjectParametersObject::gender>("gender", "Gender identity."),
    SubjectProps::read_write<&SubjectParametersObject::characteristics>(
        "characteristics",
        "Freeform text describing relevant characteristics or medical conditions."),
    {},
};

// --- CheckerboardDetails -------------------------------------------------------

struct CheckerboardObject {
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  std::int32_t square_size = 0;
  // Kept as text and parsed to its enum only in Converter<CheckerboardDetails>::from_py.
  std::string placement;  // checked on use
};

// All four parameters are required.
constexpr Param kCheckerboardParams[] = {{"rows"}, {"columns"}, {"square_size"}, {"placement"}};

PyObject* construct_checkerboard(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* v[4];
    if (!match("CheckerboardDetails", kCheckerboardParams, args, kwargs, v)) return nullptr;
    // Each argument is converted straight into the record that becomes the payload.
    CheckerboardObject board;
    if (!argument("rows", v[0], board.rows) || !argument("columns", v[1], board.columns) ||
        !argument("square_size", v[2], board.square_size) ||
        !argument("placement", v[3], board.placement)) {
      return nullptr;
    }
    return make_instance<CheckerboardObject>(type, std::move(board));
  });
}

using BoardProps = Properties<CheckerboardObject>;
PyGetSetDef checkerboard_properties[] = {
    BoardProps::field<&CheckerboardObject::rows>("rows", "Number of internal corner rows."),
    BoardProps::field<&CheckerboardObject::columns>("columns",
                                                    "Number of internal corner columns."),
    BoardProps::field<&CheckerboardObject::square_size>("square_size",
                                                        "Size of each square in millimetres."),
    BoardProps::field<&CheckerboardObject::placement>(
        "placement", "Checkerboard orientation: ``\"perpendicular\"`` or ``\"parallel\"``."),
    {},
};

// --- Filter frequency ----------------------------------------------------------

PyObject* construct_filter_default(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // An empty parameter list with a null values array accepts no arguments at all.
    if (!match_arguments(Signature{"FilterFrequencyDefault", {}}, args, kwargs, nullptr)) {
      return nullptr;
    }
    return make_instance<FilterFrequencyDefault>(type);
  });
}

constexpr Param kValueParams[] = {{"value"}};

// The single value is converted straight into the FilterFrequencyHz that is stored.
PyObject* construct_filter_hz(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* v[1];
    if (!match("FilterFrequencyHz", kValueParams, args, kwargs, v)) return nullptr;
    FilterFrequencyHz frequency;
    if (!argument("value", v[0], frequency.value)) return nullptr;
    return make_instance<FilterFrequencyHz>(type, frequency);
  });
}

PyGetSetDef filter_hz_properties[] = {
    Properties<FilterFrequencyHz>::field<&FilterFrequencyHz::value>("value", "Frequency in Hz."),
    {},
};

// --- TaggedMotionDataType ------------------------------------------------------

constexpr Param kTagParams[] = {{"tag"}};

PyObject* construct_tagged_type(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* v[1];
    if (!match("TaggedMotionDataType", kTagParams, args, kwargs, v)) return nullptr;
    TaggedMotionDataType tagged;
    // The tag is converted as given; an empty tag is not rejected here.
    if (!argument("tag", v[0], tagged.tag)) return nullptr;
    return make_instance<TaggedMotionDataType>(type, std::move(tagged));
  });
}

PyGetSetDef tagged_type_properties[] = {
    Properties<TaggedMotionDataType>::field<&TaggedMotionDataType::tag>("tag", nullptr),
    {},
};

// --- ExternalResultFile --------------------------------------------------------

constexpr Param kExternalFileParams[] = {{"tag"}, {"extension"}, {"data"}};

// Converts the three slots in order and stops at the first failure, leaving its error set.
bool convert_external_file(PyObject* const* v, ExternalResultFile& file) {
  return argument("tag", v[0], file.tag) && argument("extension", v[1], file.extension) &&
         argument("data", v[2], file.data);
}

PyObject* raise_value_error(std::string_view message) {
  return raise_message(PyExc_ValueError, message);
}

PyObject* construct_external_file(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* v[3];
    if (!match("ExternalResultFile", kExternalFileParams, args, kwargs, v)) return nullptr;
    ExternalResultFile file;
    if (!convert_external_file(v, file)) return nullptr;
    // An empty tag or extension is refused, but any other extension passes here; only tagged
    // limits it to the result file formats.
    if (file.tag.empty()) return raise_value_error("tag must not be empty");
    if (file.extension.empty()) return raise_value_error("extension must not be empty");
    return make_instance<ExternalResultFile>(type, std::move(file));
  });
}

// The fields, in the constructor's order, for repr and pickling; the class
// itself exposes none.
PyObject* external_file_data(PyObject* self, void*) {
  // Copies the bytes into a new bytes object, so Python never holds a view into the payload.
  const auto& data = payload<ExternalResultFile>(self).data;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

// data has a getter of its own because its bytes have to be turned into a bytes object; its setter
// slot is null, so Python cannot assign it.
PyGetSetDef external_file_fields[] = {
    Properties<ExternalResultFile>::field<&ExternalResultFile::tag>("tag", nullptr),
    Properties<ExternalResultFile>::field<&ExternalResultFile::extension>("extension", nullptr),
    {"data", &external_file_data, nullptr, nullptr, nullptr},
    {},
};

// Shares the constructor's parameter table under another name, so argument errors name
// ExternalResultFile.tagged.
constexpr Signature kTaggedSignature{"ExternalResultFile.tagged", kExternalFileParams};

// Only the result file formats are accepted here, and the extension is
// checked before the tag.
PyObject* external_file_tagged(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* v[3];
    // This overload takes the vectorcall form, positional arguments plus kwnames, rather than a
    // tuple and a dict.
    if (!match_arguments(kTaggedSignature, args, nargs, kwnames, v)) return nullptr;
    ExternalResultFile file;
    if (!convert_external_file(v, file)) return nullptr;
    // An extension that is not one of ResultFileFormat's names raises ValueError here, before the
    // tag is looked at.
    if (!enum_from_name<ResultFileFormat>(file.extension)) {
      return raise_value_error("unsupported format " + file.extension +
                               "; expected one of: csv, json, binary");
    }
    if (file.tag.empty()) return raise_value_error("tag must not be empty");
    // cls is the class that tagged was called on, so calling it on a subclass makes an instance of
    // that subclass.
    return make_instance<ExternalResultFile>(reinterpret_cast<PyTypeObject*>(cls),
                                             std::move(file));
  });
}

// The cast through void(*)() lets the fastcall function sit in the PyCFunction slot; METH_FASTCALL
// with METH_KEYWORDS makes Python call it with that signature, and METH_CLASS passes the class as
// the first argument.
PyMethodDef external_file_methods[] = {
    {"tagged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&external_file_tagged)),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "tagged($cls, tag, extension, data)\n--\n\n"
     "Create a tagged external result file, validating the extension.\n\n"
     ":param tag: Identifies the data source (e.g. ``\"acme-sensor\"``).\n"
     ":param extension: One of ``\"csv\"``, ``\"json\"``, or ``\"binary\"``.\n"
     ":param data: Raw file bytes.\n"
     ":raises `ValueError`: If ``extension`` is not a supported format."},
    {},
};

}  // namespace

// --- Classes -------------------------------------------------------------------

PythonClass& subject_parameters_class() {
  // Built on the first call and kept for the process; every later call returns the same class
  // object. characteristics is left out of the repr fields.
  static PythonClass cls(
      value_class<SubjectParametersObject>(
          "builtins.SubjectParameters",
          "SubjectParameters(name, weight, height, birth_year=None, sex_at_birth=\"no_response\", "
          "gender=\"no_response\", characteristics=\"\")\n--\n\n"
          "Parameters for creating a new subject.")
          .with_constructor(&construct_subject_parameters)
          .with_properties(subject_parameters_properties)
          .with_repr_fields("name weight height birth_year sex_at_birth gender"));
  return cls;
}

PythonClass& checkerboard_details_class() {
  static PythonClass cls(
      value_class<CheckerboardObject>(
          "builtins.CheckerboardDetails",
          "CheckerboardDetails(rows, columns, square_size, placement)\n--\n\n"
          "Configuration for a calibration checkerboard pattern.")
          .with_constructor(&construct_checkerboard)
          .with_properties(checkerboard_properties));
  return cls;
}

PythonClass& filter_frequency_default_class() {
  static PythonClass cls(
      value_class<FilterFrequencyDefault>(
          "builtins.FilterFrequencyDefault",
          "FilterFrequencyDefault()\n--\n\nUse the server-chosen filter frequency.")
          .with_constructor(&construct_filter_default));
  return cls;
}

PythonClass& filter_frequency_hz_class() {
  static PythonClass cls(
      value_class<FilterFrequencyHz>(
          "builtins.FilterFrequencyHz",
          "FilterFrequencyHz(value)\n--\n\nUse a specific filter frequency in Hz.")
          .with_constructor(&construct_filter_hz)
          .with_properties(filter_hz_properties));
  return cls;
}

PythonClass& tagged_motion_data_type_class() {
  static PythonClass cls(
      value_class<TaggedMotionDataType>(
          "builtins.TaggedMotionDataType",
          "TaggedMotionDataType(tag)\n--\n\n"
          "A tagged external data type for use with "
          ":meth:`KinovelService.motion_data_for_activity`.\n\n"
          "Create via :meth:`MotionDataType.tagged`.")
          .with_constructor(&construct_tagged_type)
          .with_properties(tagged_type_properties));
  return cls;
}

PythonClass& external_result_file_class() {
  static PythonClass cls(
      value_class<ExternalResultFile>(
          "builtins.ExternalResultFile",
          "ExternalResultFile(tag, extension, data)\n--\n\n"
          "An external file to attach to an activity via "
          ":meth:`KinovelService.add_motion_data_to_activity`.\n\n"
          "Create instances with the :meth:`tagged` factory method.")
          .with_constructor(&construct_external_file)
          .with_methods(external_file_methods)
          .with_fields(external_file_fields));
  return cls;
}

// --- Conversions to core records -------------------------------------------------

namespace {

// On an unknown name this returns what raise_invalid_value returns and leaves out untouched.
template <class E>
bool parse_name(const std::string& text, E& out) {
  std::optional<E> value = enum_from_name<E>(text);
  if (!value) return raise_invalid_value(text);
  out = *value;
  return true;
}

}  // namespace

bool Converter<SubjectParameters>::from_py(PyObject* object, SubjectParameters& out) {
  // The conversion fails here for an object of any other class.
  if (!subject_parameters_class().check_instance(object)) return false;
  SubjectParametersObject& stored = payload<SubjectParametersObject>(object);
  // The fields are read under a shared borrow; if the borrow cannot be taken, the conversion
  // fails.
  BorrowGuard borrow(stored.borrow, Borrow::Shared);
  if (!borrow.ok()) return false;
  // The enum text is parsed first, so an invalid gender or sex_at_birth fails before the name and
  // the measures are copied.
  if (!parse_name(stored.gender, out.gender) ||
      !parse_name(stored.sex_at_birth, out.sex_at_birth)) {
    return false;
  }
  // JSON has no NaN or infinity: such a measure would reach the service as null.
  for (const auto& [field, value] : {std::pair{"weight", stored.weight}, std::pair{"height", stored.height}}) {
    if (!std::isfinite(value)) {
      PyErr_Format(PyExc_ValueError, "SubjectParameters.%s must be a finite number, not %s", field,
                   std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
      return false;
    }
  }
  out.name = stored.name;
  out.weight = stored.weight;
  out.height = stored.height;
  out.birth_year = stored.birth_year;
  out.characteristics = stored.characteristics;
  return true;
}

bool Converter<CheckerboardDetails>::from_py(PyObject* object, CheckerboardDetails& out) {
  if (!checkerboard_details_class().check_instance(object)) return false;
  const CheckerboardObject& stored = payload<CheckerboardObject>(object);
  // An invalid placement name is reported here, when the details are used, not when they were
  // built.
  if (!parse_name(stored.placement, out.placement)) return false;
  out.rows = stored.rows;
  out.columns = stored.columns;
  out.square_size = stored.square_size;
  return true;
}

bool Converter<FilterFrequency>::from_py(PyObject* object, FilterFrequency& out) {
  // The two classes are tried in turn; an object of neither raises ValueError.
  if (filter_frequency_default_class().is_instance(object)) {
    out = FilterFrequencyDefault{};
    return true;
  }
  if (filter_frequency_hz_class().is_instance(object)) {
    // The payload is copied into the FilterFrequency as its FilterFrequencyHz alternative.
    out = payload<FilterFrequencyHz>(object);
    return true;
  }
  raise_value_error("filter_frequency must be FilterFrequencyDefault or FilterFrequencyHz");
  return false;
}

bool Converter<MotionDataType>::from_py(PyObject* object, MotionDataType& out) {
  if (tagged_motion_data_type_class().is_instance(object)) {
    // Only the tag is taken from the instance; the record's second member is set to "bin" here in
    // every case.
    out = TaggedMotionDataType{payload<TaggedMotionDataType>(object).tag, "bin"};
    return true;
  }
  MotionDataKind kind{};
  // Any object that is not a TaggedMotionDataType is read as a MotionDataKind, and from_python
  // reports the error if it is not one.
  if (!from_python(object, kind)) return false;
  out = kind;
  return true;
}

bool Converter<ExternalResultFile>::from_py(PyObject* object, ExternalResultFile& out) {
  if (!external_result_file_class().check_instance(object)) return false;
  // Copies the whole payload, data bytes included.
  out = payload<ExternalResultFile>(object);
  return true;
}

}  // namespace kinovel::py
