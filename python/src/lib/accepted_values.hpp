#pragma once
// The private module function `_accepted_values()`: for each enumeration an
// argument takes, the names it accepts, read from the very tables the
// arguments are parsed with, so that the Python layer and the stubs can be
// held against them rather than keep lists of their own.

#include "ref.hpp"

namespace kinovel::py {

// Adds _accepted_values to the module. False with an error set.
bool add_accepted_values_function(PyObject* module);

}  // namespace kinovel::py
