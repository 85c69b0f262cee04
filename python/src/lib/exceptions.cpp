/*
 * Creates the SDK's exception classes lazily, once per process, each through its own OnceCell, and
 * turns core errors and C++ exceptions into raised Python exceptions. KinovelError derives from
 * RuntimeError and has class attributes status and detail set to None; the four specific classes
 * derive from it, so creating any of them first creates the base. raise_core_error picks the class
 * from the error's kind and HTTP status, then builds an instance from the message with status and
 * detail set when present. fetch_exception and restore_exception move the current exception into
 * and out of a Ref on both older and newer interpreters.
 */
#include "exceptions.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "util/core_error.hpp"
#include "once_cell.hpp"

namespace kinovel::py {
namespace {

struct ExceptionClass {
  const char* qualified_name;
  const char* doc;
};

constexpr ExceptionClass kKinovelError{"kinovel.KinovelError",
                                       "Base exception for all Kinovel SDK errors."};
constexpr ExceptionClass kAuthenticationError{
    "kinovel.AuthenticationError",
    "Raised when the API key is missing, invalid or expired (HTTP 401/403)."};
constexpr ExceptionClass kNotFoundError{
    "kinovel.NotFoundError", "Raised when a requested resource does not exist (HTTP 404)."};
constexpr ExceptionClass kNetworkError{"kinovel.NetworkError",
                                       "Raised on connection failure, timeout or DNS error."};
constexpr ExceptionClass kUnsupportedOperationError{
    "kinovel.UnsupportedOperationError",
    "Raised when the operation is not supported by this service configuration."};

PyObject* create(const ExceptionClass& spec, PyObject* base, PyObject* attributes = nullptr) {
  // A null base means the base class could not be created and its error is already set, so null is
  // passed on.
  if (base == nullptr) return nullptr;
  return PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, attributes);
}

// KinovelError's class attributes: None unless the raise sets them.
PyObject* create_base() {
  Ref attributes = Ref::steal(PyDict_New());
  // This dict becomes the class namespace, so status and detail read None on any instance that
  // does not set them.
  if (!attributes || PyDict_SetItemString(attributes.get(), "status", Py_None) != 0 ||
      PyDict_SetItemString(attributes.get(), "detail", Py_None) != 0)
    return nullptr;
  return create(kKinovelError, PyExc_RuntimeError, attributes.get());
}

Ref text_object(std::string_view text) {
  // "replace" substitutes U+FFFD for invalid UTF-8, so a malformed message still gives a str
  // rather than a decode error.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Sets an instance attribute, keeping the class's None for an absent value.
bool set_attribute(PyObject* instance, const char* name, Ref value) {
  // An empty value counts as success and leaves the class's None visible; otherwise the attribute
  // set decides.
  return !value || PyObject_SetAttrString(instance, name, value.get()) == 0;
}

// The four specific classes derive from KinovelError.
PyObject* subclass(OnceCell& cell, const ExceptionClass& spec) {
  return cell.get([&] { return create(spec, kinovel_error()); }, spec.qualified_name);
}

}  // namespace

PyObject* kinovel_error() {
  static OnceCell cell;
  return cell.get([] { return create_base(); }, kKinovelError.qualified_name);
}

PyObject* authentication_error() {
  static OnceCell cell;
  return subclass(cell, kAuthenticationError);
}

PyObject* not_found_error() {
  static OnceCell cell;
  return subclass(cell, kNotFoundError);
}

PyObject* network_error() {
  static OnceCell cell;
  return subclass(cell, kNetworkError);
}

PyObject* unsupported_operation_error() {
  static OnceCell cell;
  return subclass(cell, kUnsupportedOperationError);
}

PyObject* exception_class_for(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Http: {
      const HttpFailure& http = error.http_failure();
      // Only client-side failures get specific classes: 401 and 403 give AuthenticationError, 404
      // NotFoundError; any other status, or a 404 that is not a client failure, falls back to
      // KinovelError.
      if (http.kind == HttpFailureKind::Client) {
        if (http.status == 401 || http.status == 403) return authentication_error();
        if (http.status == 404) return not_found_error();
      }
      return kinovel_error();
    }
    case CoreError::Kind::Network:
      switch (error.network_failure().kind) {
        // Proxy or server authentication failures at the network level count as authentication
        // errors, not network errors.
        case NetworkFailureKind::AuthenticationRequired:
        case NetworkFailureKind::AuthenticationCancelled:
          return authentication_error();
        default:
          return network_error();
      }
    case CoreError::Kind::InvalidApiKey:
      return authentication_error();
    case CoreError::Kind::Unsupported:
      return unsupported_operation_error();
    // These kinds have no specific class and end in KinovelError after the switch.
    case CoreError::Kind::Calibration:
    case CoreError::Kind::UnexpectedResponse:
    case CoreError::Kind::Internal:
    case CoreError::Kind::InvalidInput:
      break;
  }
  return kinovel_error();
}

PyObject* raise_core_error(const CoreError& error) {
  PyObject* type = exception_class_for(error);
  if (type == nullptr) return nullptr;
  Ref message = text_object(error.message());
  if (!message) return nullptr;
  // Calling the class with the message makes str(exception) the message and args (message,).
  Ref instance = Ref::steal(PyObject_CallOneArg(type, message.get()));
  if (!instance) return nullptr;
  // Instance attributes: BaseException's pickling carries the instance's
  // __dict__, so they survive a round trip.
  const std::optional<std::uint16_t> status = error.status();
  // A status such as 404 becomes an int; no status leaves the Ref empty, which set_attribute takes
  // as keeping None.
  Ref status_object = status ? Ref::steal(PyLong_FromLong(*status)) : Ref();
  if (status && !status_object) return nullptr;
  Ref detail_object = error.detail().empty() ? Ref() : text_object(error.detail());
  if (!error.detail().empty() && !detail_object) return nullptr;
  if (!set_attribute(instance.get(), "status", std::move(status_object)) ||
      !set_attribute(instance.get(), "detail", std::move(detail_object)))
    return nullptr;
  PyErr_SetObject(type, instance.get());
  // Returns null like the other raise helpers, so a caller can write return
  // raise_core_error(error).
  return nullptr;
}

PyObject* raise_current_cpp_exception() {
  try {
    // Rethrows the exception being handled, so this must only be called inside a catch block;
    // bad_alloc becomes MemoryError, and any other exception a KinovelError with its text.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_message(kinovel_error(), std::string("Internal error: ") + e.what());
  } catch (...) {
    return raise_message(kinovel_error(), "Internal error: unknown exception");
  }
}

PyObject* raise_message(PyObject* type, std::string_view message) {
  // Passing the result of a class getter directly keeps that getter's creation error when it
  // returned null.
  if (type == nullptr) return nullptr;  // the class could not be created; that error is set
  Ref text = text_object(message);
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

const char* type_short_name(PyTypeObject* type) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) return dot + 1;
  return name;
}

PyObject* raise_not_instance(PyObject* object, const char* expected) {
  // tp_name "builtins.Session" shows as 'Session'.
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
               type_short_name(Py_TYPE(object)), expected);
  return nullptr;
}

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  // Before 3.12 the error is split into type, value and traceback; the value is normalised into an
  // instance and given the traceback, so one object carries all three.
  PyErr_Fetch(&type, &value, &traceback);
  // No error is set: an empty Ref.
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  // Type and traceback are rebuilt from the instance; PyErr_Restore takes ownership of all three,
  // matching the added type reference and the new reference PyException_GetTraceback returns.
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace kinovel::py
