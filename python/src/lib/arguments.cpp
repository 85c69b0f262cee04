/*
 * Matches a callable's positional and keyword arguments against its Signature, filling one
 * borrowed slot per parameter, and raises TypeError in the interpreter's own wording when they do
 * not fit. Both match_arguments forms take the same three steps in order: they clear every slot
 * and copy the positionals, then place each keyword by name while refusing unknown names and
 * repeats, then check that every non-optional slot was filled. wrap_argument_error is used later,
 * after a matched object fails to convert, to put the argument's name in front of a TypeError.
 */
#include "arguments.hpp"

#include <string_view>

#include "exceptions.hpp"

namespace kinovel::py {
namespace {

// When the keyword cannot be encoded, the error is cleared and an empty view is returned, so the
// lookup simply finds no parameter.
std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();  // a keyword that is not valid UTF-8 matches no parameter
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

// Index of the parameter named `keyword`, or -1.
Py_ssize_t find_param(const Signature& signature, PyObject* keyword) {
  std::string_view name = utf8_view(keyword);
  // Linear scan over the parameters; the first parameter with an equal name wins.
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (name == signature.params[i].name) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// Always returns false, so a caller can return its result directly. For example, with three
// parameters of which one is optional and four given, the message is "takes from 2 to 3 positional
// arguments but 4 were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
  std::size_t most = signature.size();
  std::size_t least = signature.required();
  const char* plural = most == 1 ? "" : "s";
  const char* verb = given == 1 ? "was" : "were";
  if (least == most) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                 signature.display_name, most, plural, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 signature.display_name, least, most, given, verb);
  }
  return false;
}

// "missing 2 required positional arguments: 'a' and 'b'", as the interpreter
// words it for Python functions.
bool missing(const Signature& signature, PyObject* const* out) {
  std::string names;
  std::size_t count = 0;
  std::size_t total = 0;
  // Missing parameters are counted first, so the separator can be chosen: two names give 'a' and
  // 'b', while three give 'a', 'b', and 'c'.
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (out[i] == nullptr && !signature.params[i].optional) ++total;
  }
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (out[i] != nullptr || signature.params[i].optional) continue;
    ++count;
    if (count > 1) names += total == 2 ? " and " : (count == total ? ", and " : ", ");
    names += '\'';
    names += signature.params[i].name;
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               signature.display_name, total, total == 1 ? "" : "s", names.c_str());
  return false;
}

bool take_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                  PyObject** out) {
  // A non-string key can arrive through a dict in the tuple-and-dict form.
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.display_name);
    return false;
  }
  Py_ssize_t index = find_param(signature, keyword);
  if (index < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 signature.display_name, keyword);
    return false;
  }
  // A slot that is already filled, by a positional or by an earlier keyword, makes this a repeated
  // argument.
  if (out[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                 signature.display_name, signature.params[index].name);
    return false;
  }
  out[index] = value;
  return true;
}

bool take_positional(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** out) {
  // Every slot is cleared first, so slots left unfilled read as omitted and no failure path leaves
  // stale pointers in `out`.
  for (std::size_t i = 0; i < signature.size(); ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > signature.size()) {
    return too_many_positional(signature, nargs);
  }
  // The slots borrow the caller's references, from the vectorcall array or from the tuple.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool check_required(const Signature& signature, PyObject* const* out) {
  for (std::size_t i = 0; i < signature.size(); ++i) {
    // Names every missing parameter at once, not only the first one found.
    if (out[i] == nullptr && !signature.params[i].optional) return missing(signature, out);
  }
  return true;
}

}  // namespace

std::size_t Signature::required() const noexcept {
  std::size_t count = 0;
  for (const Param& param : params) count += param.optional ? 0 : 1;
  return count;
}

// For example, `first` "$self" with parameters a and optional b gives "($self, a, b=None)".
std::string Signature::text(const char* first) const {
  std::string text = "(";
  bool separate = false;
  if (first != nullptr) {
    text += first;
    separate = true;
  }
  for (const Param& param : params) {
    if (separate) text += ", ";
    separate = true;
    text += param.name;
    if (param.optional) text += "=None";
  }
  text += ')';
  return text;
}

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  if (!take_positional(signature, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In the vectorcall form, keyword values follow the nargs positional values in `args`, in
      // the same order as the names in kwnames.
      if (!take_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) {
        return false;
      }
    }
  }
  return check_required(signature, out);
}

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
  // `args` is the tuple that tp_new receives, so its item array is read directly.
  if (!take_positional(signature, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), out)) {
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *keyword, *value;
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (!take_keyword(signature, keyword, value, out)) return false;
    }
  }
  return check_required(signature, out);
}

bool wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // Fetching clears the current error. If any later step fails, that step's error is what stays
  // set.
  Ref first = fetch_exception();
  Ref reason = Ref::steal(PyObject_Str(first.get()));
  if (!reason) return false;
  Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, reason.get()));
  if (!text) return false;
  Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!wrapped) return false;
  // PyException_GetCause returns a new reference, which SetCause then takes over.
  if (PyObject* cause = PyException_GetCause(first.get())) {
    PyException_SetCause(wrapped.get(), cause);  // steals the reference
  }
  restore_exception(std::move(wrapped));
  return false;
}

}  // namespace kinovel::py
