#pragma once
// The repr of value objects (records, statuses, arguments): the class and
// the fields its table shows, e.g.
//   Session(id='s1', name='Morning session', activities_count=3)
// Bytes show only their length and long lists their first items, so an
// object holding a large download or hundreds of activities still prints as
// one readable line.

#include "ref.hpp"

namespace kinovel::py {

PyObject* value_repr(PyObject* self);

}  // namespace kinovel::py
