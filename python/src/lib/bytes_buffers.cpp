#include "bytes_buffers.hpp"

#include <limits>

#include "interpreter_lock.hpp"

namespace kinovel::py {

namespace {

// The hooks run inside operations, which run without the interpreter lock:
// each takes it back for the allocation (the bytes are then filled without
// it; nothing else sees them yet). A failure is reported to the core as a null
// result; the MemoryError is cleared because the core reports its own error.
void* allocate_bytes(std::size_t capacity, char** data) {
  if (capacity > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) return nullptr;
  InterpreterLock lock;
  if (!lock.held()) return nullptr;
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (!bytes) {
    PyErr_Clear();
    return nullptr;
  }
  *data = PyBytes_AS_STRING(bytes);
  return bytes;
}

char* resize_bytes(void** owner, std::size_t capacity) {
  InterpreterLock lock;
  if (!lock.held()) {  // the interpreter is going away: the bytes are left to it
    *owner = nullptr;
    return nullptr;
  }
  PyObject* bytes = static_cast<PyObject*>(*owner);
  if (capacity > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max()) ||
      _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(capacity)) < 0) {
    // _PyBytes_Resize frees the object when it fails.
    if (bytes) Py_DECREF(bytes);
    PyErr_Clear();
    *owner = nullptr;
    return nullptr;
  }
  *owner = bytes;
  return PyBytes_AS_STRING(bytes);
}

void release_bytes(void* owner) {
  InterpreterLock lock;
  if (lock.held()) Py_DECREF(static_cast<PyObject*>(owner));
}

constexpr ByteBufferAllocator kBytesAllocator{allocate_bytes, resize_bytes, release_bytes};

}  // namespace

void install_bytes_allocator() { set_byte_buffer_allocator(&kBytesAllocator); }

PyObject* bytes_from_buffer(ByteBuffer&& buffer) {
  if (buffer.empty()) return PyBytes_FromStringAndSize("", 0);
  if (buffer.allocator() != &kBytesAllocator) {
    return PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size()));
  }
  PyObject* bytes = static_cast<PyObject*>(buffer.release_storage());
  if (!bytes) return PyErr_NoMemory();
  return bytes;
}

}  // namespace kinovel::py
