#pragma once
// The method tables of KinovelService and AsyncKinovelService
// (service_methods.cpp): the same entries through the blocking and the
// awaitable bridge.

#include "ref.hpp"

namespace kinovel::py {

// Null-terminated, in registration order; lives for the whole process.
PyMethodDef* service_methods();
PyMethodDef* async_service_methods();

}  // namespace kinovel::py
