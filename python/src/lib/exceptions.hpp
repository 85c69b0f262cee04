#pragma once
// The module's five exception classes, the conversion of a core error into
// one of them, and small helpers around the error indicator.

#include "ref.hpp"

#include <string_view>

namespace kinovel {
class CoreError;
}

namespace kinovel::py {

// Class accessors: borrowed references to the process-wide classes, created
// on first call; null with an error set if creation failed.
PyObject* kinovel_error();
PyObject* authentication_error();
PyObject* not_found_error();
PyObject* network_error();
PyObject* unsupported_operation_error();

// The class a core error is raised as.
PyObject* exception_class_for(const CoreError& error);

// Raises `error` as its exception class with its full message, its status
// and detail as the instance's `status` and `detail` (None when absent).
// Returns null so callers can write `return raise_core_error(e);`.
PyObject* raise_core_error(const CoreError& error);

// Raises `type(message)`. The text is decoded as UTF-8 with replacement, so
// raising never fails on odd bytes. Returns null.
PyObject* raise_message(PyObject* type, std::string_view message);

// Inside a catch block: raises the C++ exception being handled as MemoryError
// (allocation failure) or KinovelError "Internal error: ..." (a defect), so
// that no C++ exception crosses into the interpreter. Returns null.
PyObject* raise_current_cpp_exception();

// Runs `body` (returning PyObject*), turning a C++ exception into a Python one.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_cpp_exception();
  }
}

// TypeError "'{}' object is not an instance of '{}'". Returns null.
PyObject* raise_not_instance(PyObject* object, const char* expected);

// The short name of an object's type ("Session", not "builtins.Session").
const char* type_short_name(PyTypeObject* type);

// Takes the current exception off the error indicator (normalised instance,
// or empty when none is set) and puts one back.
Ref fetch_exception();
void restore_exception(Ref exception);

}  // namespace kinovel::py
