/*
 * Gives value classes pickle support through __reduce__ and the module function _reconstruct that
 * the reduction names. reduce packs each field's getter result into a tuple, in the class's field
 * order, and names the class either by a string or by the subclass type itself, with any subclass
 * __dict__ as state. reconstruct resolves that name back to a PythonClass and type and checks the
 * tuple's length against the field table. It then either calls the class's construct hook or fills
 * a default instance field by field. add_reconstructor has to run before reduce can succeed,
 * because it stores the function the reduction points to.
 */
#include "pickling.hpp"

#include <string_view>

#include "arguments.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"

namespace kinovel::py {
namespace {

// The module's _reconstruct function; set by the module's exec function and
// never released (it lives as long as the classes that refer to it).
PyObject* reconstructor = nullptr;

// A subclass instance's own attributes, or an empty Ref when there are none.
bool instance_dict(PyObject* self, Ref& out) {
  // Objects without a __dict__ raise AttributeError, which counts as no state; any other error is
  // passed on.
  Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  // An empty dict adds nothing, so the reduction takes the two-item form without state.
  if (PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) == 0) return true;
  out = std::move(dict);
  return true;
}

PyObject* reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PythonClass* cls = PythonClass::of(Py_TYPE(self));
    // Before add_reconstructor has run, or for a type no PythonClass knows, there is nothing to
    // reduce to.
    if (cls == nullptr || reconstructor == nullptr) {
      return raise_message(PyExc_TypeError, std::string("cannot pickle '") +
                                                type_short_name(Py_TYPE(self)) + "' object");
    }
    const auto& fields = cls->fields();
    Ref values = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!values) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      PyObject* value = fields[i]->get(self, fields[i]->closure);
      if (value == nullptr) return nullptr;
      // The tuple takes over the getter's new reference, so it is not released here.
      PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
    }
    // An object of the registered class is named by the class's short name, but an object of a
    // Python subclass is named by its type, so pickle finds that type by reference.
    bool own_class = Py_TYPE(self) == cls->type();
    Ref class_ref = own_class ? Ref::steal(PyUnicode_FromString(cls->short_name()))
                              : Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!class_ref) return nullptr;
    Ref state;
    if (!own_class && !instance_dict(self, state)) return nullptr;
    if (state) {
      return Py_BuildValue("O(OO)O", reconstructor, class_ref.get(), values.get(), state.get());
    }
    return Py_BuildValue("O(OO)", reconstructor, class_ref.get(), values.get());
  });
}

// The value class `cls` names (a class name, or a class deriving from one),
// and the type to instantiate. Null with TypeError set for anything else.
PythonClass* class_to_rebuild(PyObject* cls, PyTypeObject*& type) {
  PythonClass* found = nullptr;
  if (PyUnicode_Check(cls)) {
    std::string_view name;
    if (!text_view(cls, name)) return nullptr;
    found = PythonClass::value_class_named(name);
    if (found != nullptr) type = found->type();
  } else if (PyType_Check(cls)) {
    type = reinterpret_cast<PyTypeObject*>(cls);
    found = PythonClass::of(type);
  }
  // Refuses unknown names, types with no PythonClass, and classes whose spec is not a value class.
  if (found == nullptr || !found->spec().value || type == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot rebuild an object of %R", cls);
    return nullptr;
  }
  return found;
}

PyObject* reconstruct(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_Format(PyExc_TypeError, "_reconstruct() takes 2 positional arguments but %zd were given",
                   nargs);
      return nullptr;
    }
    PyTypeObject* type = nullptr;
    PythonClass* cls = class_to_rebuild(args[0], type);
    if (cls == nullptr) return nullptr;
    PyObject* values = args[1];
    const auto& fields = cls->fields();
    // For a class with three fields only a 3-tuple is accepted; a list, or a 2-tuple, raises
    // TypeError naming the expected count.
    if (!PyTuple_Check(values) ||
        PyTuple_GET_SIZE(values) != static_cast<Py_ssize_t>(fields.size())) {
      PyErr_Format(PyExc_TypeError, "%s takes a tuple of %zu field values", cls->short_name(),
                   fields.size());
      return nullptr;
    }
    // The values go to construct as a constructor's argument tuple with no keywords, so they are
    // checked again as on first creation.
    if (cls->spec().construct) return cls->spec().construct(type, values, nullptr);

    Ref object = Ref::steal(cls->spec().make_default(type));
    if (!object) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Each field's closure is its FieldRestore; a refused value is rewrapped with the field's
      // name, so the error says which field failed.
      auto* restore = static_cast<const FieldRestore*>(fields[i]->closure);
      PyObject* value = PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(i));
      if (!restore->restore(object.get(), value)) {
        wrap_argument_error(fields[i]->name);
        return nullptr;
      }
    }
    return object.release();
  });
}

PyMethodDef module_functions[] = {
    {"_reconstruct", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reconstruct)),
     METH_FASTCALL, "_reconstruct(cls, values)\n--\n\nRebuild a pickled kinovel object."},
    {},
};

}  // namespace

PyMethodDef reduce_method() {
  return {"__reduce__", &reduce, METH_NOARGS, "Helper for pickle."};
}

bool add_reconstructor(PyObject* module) {
  if (PyModule_AddFunctions(module, module_functions) < 0) return false;
  PyObject* function = PyObject_GetAttrString(module, "_reconstruct");
  if (function == nullptr) return false;
  // The new reference from PyObject_GetAttrString is kept in the global for the rest of the
  // process.
  Py_XDECREF(reconstructor);  // a module executed again replaces the function
  reconstructor = function;
  return true;
}

}  // namespace kinovel::py
