#pragma once
// The method table of KinovelService (service_methods.cpp).

#include "ref.hpp"

namespace kinovel::py {

// Null-terminated, in registration order; lives for the whole process.
PyMethodDef* service_methods();

}  // namespace kinovel::py
