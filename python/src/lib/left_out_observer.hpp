#pragma once
// The downloads a call left out of its list result, told to the calling
// thread's observer instead of the log. The export sets one through the
// private module function `_set_left_out_observer`; while it is set, every
// download an operation on that thread leaves out is reported as
// `observer(what, name, reason)` ("Video", "", "HTTP error: ...") and not
// logged, so telling a failed download from a missing one never depends on
// how the application configured logging.

#include "ref.hpp"

namespace kinovel::py {

// Adds `_set_left_out_observer(observer)` to the module and points the core
// at this thread-by-thread observer.
bool add_left_out_function(PyObject* module);

}  // namespace kinovel::py
