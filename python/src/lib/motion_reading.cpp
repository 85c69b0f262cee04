#include "motion_reading.hpp"

#include <optional>
#include <string_view>

#include "arguments.hpp"
#include "bytes_buffers.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "interpreter_lock.hpp"

#include "motion/motion_table.hpp"

namespace kinovel::py {

namespace {

using motion::FormatDetection;
using motion::MotionFormat;
using motion::MotionKind;
using motion::MotionTable;

constexpr Param kParams[] = {{"data"}, {"format", true}};
constexpr Signature kSignature{"_read_motion", kParams};
constexpr Param kStartParams[] = {{"start"}, {"whole"}, {"format", true}};
constexpr Signature kStartSignature{"_motion_format_of_start", kStartParams};

constexpr std::string_view kUndetected =
    "the motion data's format could not be detected: pass format='trc', 'mot' or 'csv'";

constexpr MotionName<MotionFormat> kFormats[] = {
    {"trc", MotionFormat::Trc}, {"mot", MotionFormat::Mot}, {"csv", MotionFormat::Csv}};
constexpr MotionName<MotionKind> kKinds[] = {{"markers", MotionKind::Markers}, {"kinematics", MotionKind::Kinematics}};

// The names are literals, so their data is NUL-terminated.
template <class Value, std::size_t N>
const char* name_of(const MotionName<Value> (&names)[N], Value value) {
  for (const auto& entry : names) {
    if (entry.value == value) return entry.name.data();
  }
  return "";
}

// None, or "trc", "mot" or "csv". False with an error set.
bool format_argument(PyObject* object, std::optional<MotionFormat>& out) {
  if (object == nullptr || object == Py_None) return true;
  std::string_view text;
  if (!text_view(object, text)) return wrap_argument_error("format");
  for (const auto& entry : kFormats) {
    if (entry.name == text) {
      out = entry.value;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "format must be 'trc', 'mot', 'csv' or None, not %R", object);
  return false;
}

// The caller's bytes, held (and kept from resizing) while the core reads them.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }

  bool hold(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument 'data': a bytes-like object is required, not '%s'",
                     type_short_name(Py_TYPE(object)));
      }
      return false;
    }
    held_ = true;
    return true;
  }
  std::string_view text() const noexcept {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The reader's errors: bad text, or no memory for the arrays.
PyObject* raise_reading_error(const CoreError& error) {
  if (error.kind() == CoreError::Kind::InvalidInput) return raise_message(PyExc_ValueError, error.text());
  return raise_message(PyExc_MemoryError, error.text());
}

// (format, kind, names, metadata, frames, width, time, values): names a
// tuple of str, metadata a tuple of (key, value) pairs, time and values
// bytes of float64 in the machine's byte order.
PyObject* table_result(MotionFormat format, MotionTable& table) {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(table.names.size())));
  if (!names) return nullptr;
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    Ref name = Ref::steal(text_to_python(table.names[i]));
    if (!name) return nullptr;
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  Ref metadata = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(table.metadata.size())));
  if (!metadata) return nullptr;
  for (std::size_t i = 0; i < table.metadata.size(); ++i) {
    Ref key = Ref::steal(text_to_python(table.metadata[i].first));
    Ref value = key ? Ref::steal(text_to_python(table.metadata[i].second)) : Ref();
    if (!value) return nullptr;
    PyObject* pair = PyTuple_Pack(2, key.get(), value.get());
    if (pair == nullptr) return nullptr;
    PyTuple_SET_ITEM(metadata.get(), static_cast<Py_ssize_t>(i), pair);
  }
  Ref time = Ref::steal(bytes_from_buffer(std::move(table.time)));
  Ref values = time ? Ref::steal(bytes_from_buffer(std::move(table.values))) : Ref();
  if (!values) return nullptr;
  return Py_BuildValue("(ssOOnnOO)", name_of(kFormats, format), name_of(kKinds, table.kind), names.get(),
                       metadata.get(),
                       static_cast<Py_ssize_t>(table.frames), static_cast<Py_ssize_t>(table.width), time.get(),
                       values.get());
}

PyObject* read_motion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* arguments[2];
    if (!match_arguments(kSignature, args, nargs, kwnames, arguments)) return nullptr;
    std::optional<MotionFormat> format;
    if (!format_argument(arguments[1], format)) return nullptr;
    HeldBuffer data;
    if (!data.hold(arguments[0])) return nullptr;

    // Other threads run while the text is read; the arrays' bytes objects
    // take the lock back only to be allocated and resized.
    std::optional<CoreResult<FormatDetection>> detection;
    std::optional<CoreResult<MotionTable>> result;
    {
      ReleasedInterpreter released;
      if (!format) {
        detection.emplace(motion::detect_motion_format(data.text()));
        if (*detection) format = (*detection)->format;
      }
      if (format) result.emplace(motion::read_motion_table(data.text(), *format));
    }
    if (detection && !*detection) return raise_reading_error(detection->error());
    if (!result) return raise_message(PyExc_ValueError, kUndetected);
    if (!*result) return raise_reading_error(result->error());
    return table_result(*format, **result);
  });
}

// The format of a file from its first bytes, before the rest is read: the
// chosen one, or the one they show, None while they do not decide it.
// ValueError for a NUL byte among them and for a format that cannot be
// detected.
PyObject* motion_format_of_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* arguments[3];
    if (!match_arguments(kStartSignature, args, nargs, kwnames, arguments)) return nullptr;
    const int whole = PyObject_IsTrue(arguments[1]);
    if (whole < 0) return nullptr;
    std::optional<MotionFormat> format;
    if (!format_argument(arguments[2], format)) return nullptr;
    HeldBuffer start;
    if (!start.hold(arguments[0])) return nullptr;

    // All of the start, not only the lines detection looks at: refused here,
    // a file of NUL bytes is never read whole.
    if (const auto error = motion::refuse_nul_bytes(start.text())) return raise_reading_error(*error);
    if (!format) {
      const CoreResult<FormatDetection> detection = motion::detect_motion_format(start.text(), whole != 0);
      if (!detection) return raise_reading_error(detection.error());
      if (!detection->decided) Py_RETURN_NONE;
      if (!detection->format) return raise_message(PyExc_ValueError, kUndetected);
      format = detection->format;
    }
    return PyUnicode_FromString(name_of(kFormats, *format));
  });
}

PyMethodDef motion_functions[] = {
    {"_read_motion", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_motion)),
     METH_FASTCALL | METH_KEYWORDS,
     "_read_motion(data, format=None)\n--\n\nRead a TRC, MOT or motion CSV text into float64 arrays."},
    {"_motion_format_of_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&motion_format_of_start)),
     METH_FASTCALL | METH_KEYWORDS,
     "_motion_format_of_start(start, whole, format=None)\n--\n\n"
     "The format of a motion file judged from its first bytes; None while they do not decide it."},
    {},
};

}  // namespace

std::span<const MotionName<MotionFormat>> motion_format_names() { return kFormats; }
std::span<const MotionName<MotionKind>> motion_kind_names() { return kKinds; }

bool add_motion_reader(PyObject* module) { return PyModule_AddFunctions(module, motion_functions) == 0; }

}  // namespace kinovel::py
