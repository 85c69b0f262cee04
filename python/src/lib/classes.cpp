/*
 * Builds each module class's heap type from its ClassSpec on first use, and records every created
 * type in a process-wide registry so a type object can be traced back to its PythonClass. type()
 * runs create() through the OnceCell. For value classes, create() first indexes the fields, so a
 * bad table fails before any type exists; it then assembles the slots and the method table and
 * registers the result. of() and value_class_named() search only that registry.
 */
#include "classes.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "exceptions.hpp"
#include "object_repr.hpp"
#include "pickling.hpp"

namespace kinovel::py {

namespace {

// Every class created so far, with its type object. Created and read with
// the interpreter lock held.
struct CreatedClass {
  PyTypeObject* type;
  PythonClass* cls;
};

// A function-local static, built on first call, so its construction does not depend on the
// initialisation order of other files' statics.
std::vector<CreatedClass>& created_classes() {
  static std::vector<CreatedClass> classes;
  return classes;
}

}  // namespace

PyTypeObject* PythonClass::type() {
  return reinterpret_cast<PyTypeObject*>(cell_.get([this] { return create(); }, spec_.name));
}

PyObject* PythonClass::create() {
  // A table defect is reported here, before a half-usable type could be registered.
  if (spec_.value && !index_fields()) return nullptr;

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
  if (spec_.construct) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.construct)});
  if (spec_.properties) slots.push_back({Py_tp_getset, spec_.properties});
  // The class's own repr wins; otherwise value classes get the field-listing repr, and other
  // classes keep the interpreter's default.
  reprfunc repr = spec_.repr ? spec_.repr : spec_.value ? &value_repr : nullptr;
  if (repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr)});

  // tp_methods points into methods_, so that vector must outlive the type; a zeroed entry closes
  // the table.
  for (PyMethodDef* m = spec_.methods; m && m->ml_name; ++m) methods_.push_back(*m);
  if (spec_.value) methods_.push_back(reduce_method());
  methods_.push_back({});
  // More than the sentinel alone means at least one real method.
  if (methods_.size() > 1) slots.push_back({Py_tp_methods, methods_.data()});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
#if PY_VERSION_HEX >= 0x030A0000
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
  // Before 3.10 the same refusal is made below by clearing tp_new once the type exists.
  if (!spec_.construct) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  PyType_Spec spec{spec_.name, spec_.basicsize, 0, flags, slots.data()};
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
  if (!spec_.construct) reinterpret_cast<PyTypeObject*>(created)->tp_new = nullptr;
#endif
  // Registered only after success, so a failed creation leaves nothing for of() to find.
  created_classes().push_back({reinterpret_cast<PyTypeObject*>(created), this});
  return created;
}

// Lists the fields and those repr shows. A class without constructor can
// only be unpickled if each field can be put back, so a field without a
// FieldRestore is a defect of the table, reported when the class is created.
bool PythonClass::index_fields() {
  fields_.clear();
  repr_fields_.clear();
  PyGetSetDef* table = spec_.fields ? spec_.fields : spec_.properties;
  for (PyGetSetDef* field = table; field && field->name; ++field) {
    // The closure holds the FieldRestore pointer; read_write properties leave it null, so they are
    // refused here in a class without constructor.
    if (!spec_.construct && field->closure == nullptr) {
      PyErr_Format(PyExc_SystemError, "%s.%s cannot be restored", short_name(), field->name);
      return false;
    }
    fields_.push_back(field);
  }
  if (spec_.repr_fields == nullptr) {
    repr_fields_ = fields_;
    return true;
  }
  std::string_view names = spec_.repr_fields;
  // "id status" yields "id" then "status"; after the last name npos empties the view. Two spaces
  // in a row give an empty name, which matches no field and is reported.
  while (!names.empty()) {
    std::size_t end = names.find(' ');
    std::string_view name = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    auto found = std::find_if(fields_.begin(), fields_.end(),
                              [&](const PyGetSetDef* field) { return field->name == name; });
    if (found == fields_.end()) {
      PyErr_Format(PyExc_SystemError, "%s has no field %.*s to show", short_name(),
                   static_cast<int>(name.size()), name.data());
      return false;
    }
    repr_fields_.push_back(*found);
  }
  return true;
}

PythonClass* PythonClass::of(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
  // The MRO starts at the type itself, so the first registered entry found is the nearest module
  // base.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    for (const CreatedClass& created : created_classes()) {
      if (reinterpret_cast<PyObject*>(created.type) == base) return created.cls;
    }
  }
  return nullptr;
}

PythonClass* PythonClass::value_class_named(std::string_view name) {
  for (const CreatedClass& created : created_classes()) {
    if (created.cls->spec_.value && created.cls->short_name() == name) return created.cls;
  }
  return nullptr;
}

bool PythonClass::is_instance(PyObject* object) {
  PyTypeObject* cls = type();
  if (cls == nullptr) {
    // Unlike check_instance, a creation failure is swallowed and answers false.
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
  // "builtins.Session" gives "Session"; a name without a dot is returned whole.
  return dot ? dot + 1 : spec_.name;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace kinovel::py
