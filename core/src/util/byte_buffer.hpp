#pragma once
// A growable byte buffer whose storage comes from a process-wide, replaceable
// allocator. Large downloads are received straight into storage that the
// embedding layer can hand on without copying (the Python bridge allocates
// bytes objects); without a custom allocator it is plain malloc/realloc.

#include <cstddef>
#include <string_view>

namespace kinovel {

struct ByteBufferAllocator {
  // New storage of `capacity` bytes: returns its owner and sets `data`; null on failure.
  void* (*allocate)(std::size_t capacity, char** data);
  // Resizes the owner's storage (it may move); returns the new data, or null
  // on failure, in which case the owner has been freed and set to null.
  char* (*resize)(void** owner, std::size_t capacity);
  void (*release)(void* owner);
};

// Installs the allocator for buffers created from now on (null: malloc).
// The allocator must outlive every buffer created with it.
void set_byte_buffer_allocator(const ByteBufferAllocator* allocator);

class ByteBuffer {
 public:
  ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // False when the storage cannot be had; the contents are then lost.
  bool reserve(std::size_t capacity);
  bool append(const char* data, std::size_t size);
  // Makes the first `size` bytes of the storage (at most the capacity) the
  // contents, for a writer that filled data() directly after reserve().
  void set_size(std::size_t size) noexcept { size_ = size <= capacity_ ? size : capacity_; }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  const ByteBufferAllocator* allocator() const noexcept { return allocator_; }

  // Shrinks the storage to the size and gives up ownership of it: the caller
  // now owns what the allocator returned (null for an empty buffer or on
  // failure).
  void* release_storage();

 private:
  void reset() noexcept;

  const ByteBufferAllocator* allocator_;
  void* owner_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A new buffer holding a copy of `bytes`. Throws std::bad_alloc, as the
// standard containers do, when the storage cannot be had.
ByteBuffer copy_to_buffer(std::string_view bytes);

}  // namespace kinovel
