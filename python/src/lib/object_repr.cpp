/*
 * Builds a value object's repr as one line of text: value_repr finds the object's PythonClass,
 * reads each of its repr fields through that field's getter and appends "name=value" pairs.
 * append_value turns bytes into their length and lists into a shortened list, and uses Python's
 * repr for any other value.
 */
#include "object_repr.hpp"

#include <algorithm>
#include <string>

#include "classes.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"

namespace kinovel::py {
namespace {

constexpr Py_ssize_t kWholeListMax = 4;      // lists up to this length are shown whole
constexpr Py_ssize_t kLongListItemsShown = 3;

// Declared ahead because append_list and append_value call each other for lists nested in lists.
bool append_value(std::string& out, PyObject* value);

bool append_repr(std::string& out, PyObject* value) {
  Ref text = Ref::steal(PyObject_Repr(value));
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  out.append(utf8, static_cast<std::size_t>(size));
  return true;
}

bool append_list(std::string& out, PyObject* list) {
  Py_ssize_t size = PyList_GET_SIZE(list);
  // A list of 4 items is shown whole; one of 10 shows its first 3 items, then ", ... 7 more".
  Py_ssize_t shown = size <= kWholeListMax ? size : kLongListItemsShown;
  out += '[';
  for (Py_ssize_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    if (!append_value(out, item.get())) return false;
  }
  if (shown < size) out += ", ... " + std::to_string(size - shown) + " more";
  out += ']';
  return true;
}

bool append_value(std::string& out, PyObject* value) {
  if (PyBytes_Check(value)) {
    out += '<' + std::to_string(PyBytes_GET_SIZE(value)) + " bytes>";
    return true;
  }
  if (PyList_Check(value)) return append_list(out, value);
  return append_repr(out, value);
}

}  // namespace

PyObject* value_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    PythonClass* cls = PythonClass::of(Py_TYPE(self));
    // A type with no PythonClass has no field table to read, so the call raises instead of
    // guessing.
    if (cls == nullptr) return raise_message(PyExc_SystemError, "not an object of the module");
    std::string out = type_short_name(Py_TYPE(self));
    out += '(';
    bool first = true;
    for (const PyGetSetDef* field : cls->repr_fields()) {
      // The getter returns a new reference; null means it raised, and the text built so far is
      // dropped.
      Ref value = Ref::steal(field->get(self, field->closure));
      if (!value) return nullptr;
      if (!first) out += ", ";
      first = false;
      out += field->name;
      out += '=';
      if (!append_value(out, value.get())) return nullptr;
    }
    out += ')';
    return text_to_python(out);
  });
}

}  // namespace kinovel::py
