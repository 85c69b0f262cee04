#pragma once
// Declarative argument parsing for constructors and methods: a callable lists
// its parameters once, and the parser matches positional and keyword
// arguments against them with the interpreter's usual TypeError wording.
// Conversion of the matched objects is separate (conversions.hpp), so each
// callable converts in the order it needs.

#include "ref.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace kinovel::py {

struct Param {
  const char* name;
  // May be omitted (its matched value is then null and the callable applies
  // its default). Methods' text signatures show it as "=None".
  bool optional = false;
};

struct Signature {
  // How errors name the callable, without the parentheses:
  // "KinovelService.get_session", "SubjectParameters".
  const char* display_name;
  std::span<const Param> params;

  std::size_t size() const noexcept { return params.size(); }
  std::size_t required() const noexcept;
  // "(a, b=None)", with `first` (e.g. "$self") prepended when given.
  std::string text(const char* first = nullptr) const;
};

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS). `out` has signature.size()
// slots and receives one borrowed reference per parameter, null for an
// omitted optional one. False with TypeError set on a missing, surplus,
// unexpected or repeated argument.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);
// Tuple-and-dict form (tp_new).
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out);

// After a failed conversion of the argument `name`: a TypeError becomes
// TypeError "argument '{name}': {message}", keeping the first error's cause;
// any other error is left as it is. Always returns false.
bool wrap_argument_error(const char* name);

}  // namespace kinovel::py
