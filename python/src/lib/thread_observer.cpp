/*
 * Swaps a per-thread observer stored in the thread state's dictionary and returns the previous
 * one.
 */
#include "thread_observer.hpp"

#include "exceptions.hpp"

namespace kinovel::py {

PyObject* swap_thread_observer(PyObject* key, PyObject* observer, const char* what) {
  return guarded([&]() -> PyObject* {
    if (observer != Py_None && !PyCallable_Check(observer)) {
      PyErr_Format(PyExc_TypeError, "the %s must be callable or None, not %.200s", what,
                   Py_TYPE(observer)->tp_name);
      return nullptr;
    }
    PyObject* dict = PyThreadState_GetDict();
    if (key == nullptr || dict == nullptr) {
      // Keeps an error that is already set, and raises RuntimeError only when none is pending.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "cannot keep the %s", what);
      return nullptr;
    }
    // Taking its own reference keeps the previous observer alive after the dictionary drops it
    // below.
    Ref previous = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (!previous && PyErr_Occurred()) return nullptr;
    if (observer == Py_None) {
      if (previous && PyDict_DelItem(dict, key) < 0) return nullptr;
    } else if (PyDict_SetItem(dict, key, observer) < 0) {
      return nullptr;
    }
    // Returns a new reference either way: the old observer, or None when the key was absent.
    return previous ? previous.release() : none().release();
  });
}

}  // namespace kinovel::py
