#include "left_out_observer.hpp"

#include <string_view>

#include "exceptions.hpp"
#include "interpreter_lock.hpp"
#include "thread_observer.hpp"

#include "network/request_log.hpp"

namespace kinovel::py {

namespace {

// The observer lives in the thread state's dictionary, which the interpreter
// clears when the thread ends. The flag spares the threads that never set
// one the interpreter lock and the look-up.
thread_local bool observer_set_here = false;

PyObject* observer_key() {
  static PyObject* key = PyUnicode_InternFromString("kinovel.left_out.observer");
  return key;
}

Ref text(std::string_view value) {
  return Ref::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

// Runs on the thread of the operation, without the interpreter lock.
bool tell_observer(std::string_view what, std::string_view name, std::string_view reason) {
  if (!observer_set_here) return false;
  InterpreterLock lock;
  if (!lock.held()) return false;
  Ref pending = fetch_exception();
  bool told = false;
  PyObject* key = observer_key();
  PyObject* dict = PyThreadState_GetDict();
  Ref observer = key != nullptr && dict != nullptr ? Ref::borrow(PyDict_GetItemWithError(dict, key)) : Ref();
  if (observer) {
    Ref args[] = {text(what), text(name), text(reason)};
    if (args[0] && args[1] && args[2]) {
      PyObject* raw[] = {args[0].get(), args[1].get(), args[2].get()};
      told = static_cast<bool>(Ref::steal(PyObject_Vectorcall(observer.get(), raw, 3, nullptr)));
    }
  }
  // An observer that fails must not fail the operation; the news then goes to the log.
  PyErr_Clear();
  restore_exception(std::move(pending));
  return told;
}

PyObject* set_left_out_observer(PyObject*, PyObject* observer) {
  PyObject* previous = swap_thread_observer(observer_key(), observer, "left-out observer");
  if (previous != nullptr) observer_set_here = observer != Py_None;
  return previous;
}

PyMethodDef left_out_functions[] = {
    {"_set_left_out_observer", &set_left_out_observer, METH_O,
     "_set_left_out_observer(observer, /)\n--\n\n"
     "Set the calling thread's observer of left-out downloads (None: none); return the previous one."},
    {},
};

}  // namespace

bool add_left_out_function(PyObject* module) {
  if (PyModule_AddFunctions(module, left_out_functions) != 0) return false;
  set_left_out_sink(&tell_observer);
  return true;
}

}  // namespace kinovel::py
