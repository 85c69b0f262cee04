#pragma once
// A callable kept per thread in the thread state's dictionary (which the
// interpreter clears when the thread ends), as the private module functions
// `_set_progress_observer` and `_set_left_out_observer` set them.

#include "ref.hpp"

namespace kinovel::py {

// Sets the calling thread's observer under `key` (None: removes it) and
// returns the previous one (None if there was none), or null with an error
// set. `what` names the observer in the TypeError for something not callable.
PyObject* swap_thread_observer(PyObject* key, PyObject* observer, const char* what);

}  // namespace kinovel::py
