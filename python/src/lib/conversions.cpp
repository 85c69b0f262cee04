/*
 * Implements the out-of-line converters: integer range checks, str views, bool and bytes forms,
 * and the tuple snapshot behind every sequence conversion. Each from_py returns false with a
 * Python error set, and each to_py a new reference or null. Integers pass through __index__ and a
 * 64-bit conversion before the caller's range check; bytes input is shared when it is an immutable
 * bytes object and copied otherwise.
 */
#include "conversions.hpp"

#include <cstring>
#include <memory>

#include "exceptions.hpp"
#include "interpreter_lock.hpp"

namespace kinovel::py {

bool raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool raise_invalid_value(std::string_view text) {
  raise_message(PyExc_ValueError, invalid_value_message(text));
  return false;
}

bool text_view(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached on the str object, so the view lives as long as the object; a str
  // with lone surrogates cannot be encoded and fails here with the error set.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out = {data, static_cast<std::size_t>(size)};
  return true;
}

PyObject* text_to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool Converter<bool>::from_py(PyObject* object, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  // NumPy's scalar boolean is not a bool subclass; it is recognised by its
  // type name so that NumPy need not be imported.
  const char* name = Py_TYPE(object)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_not_instance(object, "bool");
  return false;
}

namespace {

Ref as_index(PyObject* object) {
  // An int or subclass is used as it is; anything else goes through __index__, so a float raises
  // TypeError instead of being truncated.
  if (PyLong_Check(object)) return Ref::borrow(object);
  return Ref::steal(PyNumber_Index(object));
}

}  // namespace

bool integer_from_python(PyObject* object, std::int64_t min, std::int64_t max,
                         std::int64_t& out) {
  Ref index = as_index(object);
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  // -1 is also a valid result, so only a set error marks failure.
  if (value == -1 && PyErr_Occurred()) return false;
  // E.g. 300 for a uint8_t (min 0, max 255) fits in 64 bits but is refused here with the range
  // OverflowError.
  if (value < min || value > max) return raise_out_of_range();
  out = value;
  return true;
}

bool unsigned64_from_python(PyObject* object, std::uint64_t& out) {
  Ref index = as_index(object);
  if (!index) return false;
  int overflow = 0;
  // overflow is nonzero only outside the signed 64-bit range; in-range negatives such as -1 arrive
  // with no overflow and are refused just below.
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    if (value < 0) return raise_out_of_range();
    out = static_cast<std::uint64_t>(value);
    return true;
  }
  // Beyond the signed range: the unsigned conversion either fits or raises the
  // interpreter's own OverflowError (values beyond 64 bits, large negatives).
  unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is a valid value (2^64-1), so again only a set error marks failure.
  if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = wide;
  return true;
}

bool Converter<double>::from_py(PyObject* object, double& out) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is a valid float, so only a set error marks failure.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool Converter<std::string>::from_py(PyObject* object, std::string& out) {
  std::string_view text;
  if (!text_view(object, text)) return false;
  out.assign(text);
  return true;
}

PyObject* Converter<Bytes>::to_py(const Bytes& value) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                   static_cast<Py_ssize_t>(value.size()));
}

bool Converter<Bytes>::from_py(PyObject* object, Bytes& out) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(object)) {
    data = PyBytes_AS_STRING(object);
    size = PyBytes_GET_SIZE(object);
  } else if (PyByteArray_Check(object)) {
    data = PyByteArray_AS_STRING(object);
    size = PyByteArray_GET_SIZE(object);
  } else {
    // Neither bytes nor bytearray: converted item by item as a sequence, which also refuses a str.
    return sequence_from_python(object, out);
  }
  out.assign(data, data + size);
  return true;
}

bool Converter<SharedBytes>::from_py(PyObject* object, SharedBytes& out) {
  if (PyBytes_Check(object)) {
    // The last reference may go inside an operation, which runs without the
    // interpreter lock: it is taken back for the release.
    std::shared_ptr<const void> owner(Ref::borrow(object).release(), [](const void* bytes) {
      InterpreterLock lock;
      // When the lock is not obtained, the decrement is skipped and the object stays alive.
      if (lock.held()) Py_DECREF(static_cast<PyObject*>(const_cast<void*>(bytes)));
    });
    out = SharedBytes(std::move(owner),
                      std::string_view(PyBytes_AS_STRING(object),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
    return true;
  }
  // bytearray and sequences can change after the call, so their content is copied once into an
  // owning buffer.
  Bytes copy;
  if (!from_python(object, copy)) return false;
  out = SharedBytes::owning(std::move(copy));
  return true;
}

PyObject* Converter<BytesObject>::to_py(const BytesObject& value) {
  // An empty Ref would hand null to Python without an error; SystemError is raised instead.
  if (!value.object) return raise_message(PyExc_SystemError, "bytes of an object that was never filled in");
  return Ref(value.object).release();
}

bool Converter<BytesObject>::from_py(PyObject* object, BytesObject& out) {
  // Only an exact bytes object is kept as it is; subclasses, bytearray and sequences become a new
  // plain bytes object, so the stored object is always exact bytes.
  if (PyBytes_CheckExact(object)) {
    out.object = Ref::borrow(object);
    return true;
  }
  Bytes copy;
  if (!from_python(object, copy)) return false;
  Ref bytes = Ref::steal(Converter<Bytes>::to_py(copy));
  if (!bytes) return false;
  out.object = std::move(bytes);
  return true;
}

Ref sequence_items(PyObject* object) {
  // A tuple is already immutable and serves as its own snapshot; a list is copied into one, so
  // changes made while items are converted cannot disturb the loop.
  if (PyTuple_Check(object)) return Ref::borrow(object);
  if (PyList_Check(object)) return Ref::steal(PyList_AsTuple(object));
  // A str passes PySequence_Check, so it has to be refused before that test.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str was given where a sequence is expected");
    return {};
  }
  if (!PySequence_Check(object)) {
    raise_not_instance(object, "Sequence");
    return {};
  }
  return Ref::steal(PySequence_Tuple(object));
}

}  // namespace kinovel::py
