#pragma once
// A process-wide cell filled once with a Python object that is never freed
// (exception classes, type objects). Creation runs at most once per process,
// whatever the number of interpreters or threads.
//
// A thread that finds the cell empty gives up the interpreter lock before it
// waits on the once flag: otherwise a thread holding the lock could wait for
// the creating thread, which itself needs the lock to create the object.

#include "ref.hpp"

#include <atomic>
#include <mutex>

namespace kinovel::py {

class OnceCell {
 public:
  // Returns a borrowed reference to the cell's object, calling `make` (which
  // returns a new reference, or null with the error indicator set) if the cell
  // is empty. Null with an error set when the creation failed.
  template <class Make>
  PyObject* get(Make&& make, const char* what) {
    if (PyObject* object = value_.load(std::memory_order_acquire)) return object;

    PyThreadState* saved = PyEval_SaveThread();
    bool created_here = false;
    std::call_once(once_, [&] {
      PyEval_RestoreThread(saved);
      created_here = true;
      value_.store(make(), std::memory_order_release);
    });
    if (!created_here) PyEval_RestoreThread(saved);

    PyObject* object = value_.load(std::memory_order_acquire);
    if (object == nullptr && !created_here) {
      PyErr_Format(PyExc_ImportError, "%s could not be created", what);
    }
    return object;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::once_flag once_;
};

}  // namespace kinovel::py
