#pragma once
// Conversions between C++ values and Python objects.
//
// Converter<T> is specialised per type, here for scalars, text, bytes,
// enumerations, optionals and lists, and next to each module class for the
// records it carries (record_classes.hpp, ...). Specialisations declared after
// this header are still found, because the templates below look them up only
// when instantiated.
//
//   static PyObject* to_py(const T&)    new reference, or null with an error set
//   static bool from_py(PyObject*, T&)  false with an error set
//
// from_py errors are bare ("'int' object is not an instance of 'str'");
// argument() prefixes TypeErrors with the argument's name.

#include "arguments.hpp"
#include "ref.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/bytes.hpp"
#include "models/shared_bytes.hpp"
#include "models/enum_table.hpp"

namespace kinovel::py {

template <class T, class Enable = void>
struct Converter;

template <class T>
PyObject* to_python(T&& value) {
  return Converter<std::remove_cvref_t<T>>::to_py(std::forward<T>(value));
}

template <class T>
bool from_python(PyObject* object, T& out) {
  return Converter<T>::from_py(object, out);
}

// Converts the argument `name`; conversion TypeErrors name it.
template <class T>
bool argument(const char* name, PyObject* object, T& out) {
  return from_python(object, out) || wrap_argument_error(name);
}

// OverflowError "out of range integral type conversion attempted". Returns false.
bool raise_out_of_range();

// ValueError "Invalid value: {}" with the text as passed. Returns false.
bool raise_invalid_value(std::string_view text);

// UTF-8 view of a str (or str subclass) object, valid while the object lives.
bool text_view(PyObject* object, std::string_view& out);

PyObject* text_to_python(std::string_view text);

// --- scalars ---------------------------------------------------------------

template <>
struct Converter<bool> {
  static PyObject* to_py(bool value) { return Ref::borrow(value ? Py_True : Py_False).release(); }
  // A bool; a NumPy boolean counts through its truth value.
  static bool from_py(PyObject* object, bool& out);
};

// Integers: Python int (or any object with __index__). A value that does not
// fit in 64 bits raises the interpreter's own OverflowError; one that fits
// but not in T raises raise_out_of_range().
bool integer_from_python(PyObject* object, std::int64_t min, std::int64_t max, std::int64_t& out);
bool unsigned64_from_python(PyObject* object, std::uint64_t& out);

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static PyObject* to_py(T value) {
    if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(value);
    else return PyLong_FromUnsignedLongLong(value);
  }
  static bool from_py(PyObject* object, T& out) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return unsigned64_from_python(object, out);
    } else {
      static_assert(sizeof(T) < 8 || std::is_signed_v<T>);
      std::int64_t value = 0;
      if (!integer_from_python(object, std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max(), value)) {
        return false;
      }
      out = static_cast<T>(value);
      return true;
    }
  }
};

template <>
struct Converter<double> {
  static PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
  // Anything the interpreter converts to float (int included).
  static bool from_py(PyObject* object, double& out);
};

template <>
struct Converter<std::string> {
  static PyObject* to_py(const std::string& value) { return text_to_python(value); }
  // A str (subclasses included); bytes are refused.
  static bool from_py(PyObject* object, std::string& out);
};

// --- bytes -------------------------------------------------------------------

template <>
struct Converter<Bytes> {
  static PyObject* to_py(const Bytes& value);
  // bytes, bytearray, or a sequence of ints from 0 to 255; a str is refused.
  static bool from_py(PyObject* object, Bytes& out);
};

// The same inputs as Bytes. A bytes object is shared, not copied: the object
// is kept alive instead. Anything else is copied once (it may change later).
template <>
struct Converter<SharedBytes> {
  static bool from_py(PyObject* object, SharedBytes& out);
};

// A bytes object held by a record and handed out as it is: every read gives
// the same object, so reading a large download's content costs nothing.
struct BytesObject {
  Ref object;
};

// The same inputs as Bytes. An exact bytes object is kept as it is (it
// cannot change); anything else becomes a new bytes object.
template <>
struct Converter<BytesObject> {
  static PyObject* to_py(const BytesObject& value);
  static bool from_py(PyObject* object, BytesObject& out);
};

// --- enumerations: by Python-facing name -------------------------------------

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::rows; };

template <NamedEnum E>
struct Converter<E> {
  static PyObject* to_py(E value) { return text_to_python(enum_name(value)); }
  static bool from_py(PyObject* object, E& out) {
    std::string_view text;
    if (!text_view(object, text)) return false;
    std::optional<E> value = enum_from_name<E>(text);
    if (!value) return raise_invalid_value(text);
    out = *value;
    return true;
  }
};

// --- optional: None is absent ------------------------------------------------

template <class T>
struct Converter<std::optional<T>> {
  template <class O>
  static PyObject* to_py(O&& value) {
    if (!value) return none().release();
    if constexpr (std::is_rvalue_reference_v<O&&>) return to_python(std::move(*value));
    else return to_python(*value);
  }
  static bool from_py(PyObject* object, std::optional<T>& out) {
    if (object == nullptr || object == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!from_python(object, value)) return false;
    out = std::move(value);
    return true;
  }
};

// --- lists: any sequence except str ------------------------------------------

// A tuple of the sequence's items (a snapshot, so converting the items cannot
// be disturbed by code that changes the sequence), or null with TypeError set
// for a str or an object that is not a sequence.
Ref sequence_items(PyObject* object);

template <class T>
bool sequence_from_python(PyObject* object, std::vector<T>& out) {
  Ref items = sequence_items(object);
  if (!items) return false;
  Py_ssize_t size = PyTuple_GET_SIZE(items.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    T value{};
    if (!from_python(PyTuple_GET_ITEM(items.get(), i), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

template <class T>
struct Converter<std::vector<T>, std::enable_if_t<!std::is_same_v<std::vector<T>, Bytes>>> {
  template <class V>
  static PyObject* to_py(V&& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (auto& value : values) {
      PyObject* item;
      if constexpr (std::is_rvalue_reference_v<V&&>) item = to_python(std::move(value));
      else item = to_python(value);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), index++, item);
    }
    return list.release();
  }
  static bool from_py(PyObject* object, std::vector<T>& out) {
    return sequence_from_python(object, out);
  }
};

}  // namespace kinovel::py
