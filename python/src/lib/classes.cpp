#include "classes.hpp"

#include <cstring>
#include <vector>

#include "exceptions.hpp"

namespace kinovel::py {

PyTypeObject* PythonClass::type() {
  PyObject* type = cell_.get(
      [this]() -> PyObject* {
        std::vector<PyType_Slot> slots;
        slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
        if (spec_.construct) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.construct)});
        if (spec_.properties) slots.push_back({Py_tp_getset, spec_.properties});
        if (spec_.methods) slots.push_back({Py_tp_methods, spec_.methods});
        slots.push_back({0, nullptr});

        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
#if PY_VERSION_HEX >= 0x030A0000
        flags |= Py_TPFLAGS_IMMUTABLETYPE;
        if (!spec_.construct) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
        PyType_Spec spec{spec_.name, spec_.basicsize, 0, flags, slots.data()};
        PyObject* created = PyType_FromSpec(&spec);
#if PY_VERSION_HEX < 0x030A0000
        if (created && !spec_.construct) reinterpret_cast<PyTypeObject*>(created)->tp_new = nullptr;
#endif
        return created;
      },
      spec_.name);
  return reinterpret_cast<PyTypeObject*>(type);
}

bool PythonClass::is_instance(PyObject* object) {
  PyTypeObject* cls = type();
  if (cls == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(object, cls);
}

bool PythonClass::check_instance(PyObject* object) {
  PyTypeObject* cls = type();
  if (cls == nullptr) return false;
  if (PyObject_TypeCheck(object, cls)) return true;
  raise_not_instance(object, short_name());
  return false;
}

const char* PythonClass::short_name() const {
  const char* dot = std::strrchr(spec_.name, '.');
  return dot ? dot + 1 : spec_.name;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace kinovel::py
