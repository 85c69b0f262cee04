#pragma once
// Owning reference to a Python object: the one place reference counts are
// handled by hand. A new reference that lives across early returns is kept
// in a Ref, so they cannot leak. Functions whose result usually goes straight
// back to Python (to_python, bytes_from_buffer, make_instance, the method
// bodies) return a raw new reference, null on error: the caller returns it at
// once or takes it over with Ref::steal.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kinovel::py {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (the result of most C API calls); null stays null.
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives the reference away, e.g. as a function's return value.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace kinovel::py
