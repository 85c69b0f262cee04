#pragma once
// Downloads are received straight into Python bytes objects: the core's
// byte buffers allocate their storage as bytes, and handing a finished buffer
// to Python is a transfer of ownership, not a copy.

#include "ref.hpp"

#include "util/byte_buffer.hpp"

namespace kinovel::py {

// Makes every byte buffer created from now on allocate bytes objects. Idempotent.
void install_bytes_allocator();

// The buffer's contents as a bytes object (new reference; null with an error set).
PyObject* bytes_from_buffer(ByteBuffer&& buffer);

}  // namespace kinovel::py
