#pragma once
// Pickling of value objects (records, statuses, arguments), so results cross
// process boundaries and a task handle saved to disk can be used again.
//
// An object reduces to `_reconstruct(cls, values)`: `values` are its fields
// in table order and `cls` is the class's name for the module's own classes
// (their __module__ is "builtins", so pickle cannot find them by reference)
// or the class itself for a subclass, whose instance __dict__, if any,
// follows as the pickle's state. `_reconstruct` is a private module function,
// outside __all__. It calls the constructor of a class that has one, so the
// values are checked as they were the first time; a class without one gets
// a new instance filled field by field through each field's FieldRestore.

#include "ref.hpp"

namespace kinovel::py {

// The __reduce__ method of value classes.
PyMethodDef reduce_method();

// Adds _reconstruct to the module. False with an error set.
bool add_reconstructor(PyObject* module);

}  // namespace kinovel::py
