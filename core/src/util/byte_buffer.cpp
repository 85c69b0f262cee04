/*
 * Implements the growable byte buffer on top of a swappable table of allocate, resize and release
 * functions, which defaults to malloc, realloc and free. Each buffer captures the allocator
 * current at its construction and uses it for its whole life, so a later set_byte_buffer_allocator
 * affects only buffers made afterwards. Storage grows only through reserve, which append drives
 * with a doubling policy, and a failed grow drops the contents. release_storage shrinks the
 * storage to the size, hands out the owner pointer and leaves the buffer empty.
 */
#include "util/byte_buffer.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kinovel {

namespace {

void* malloc_allocate(std::size_t capacity, char** data) {
  // Zero is raised to one byte because malloc(0) may return null, which would be mistaken for a
  // failure.
  void* p = std::malloc(capacity == 0 ? 1 : capacity);
  *data = static_cast<char*>(p);
  return p;
}
char* malloc_resize(void** owner, std::size_t capacity) {
  // realloc to zero bytes may free the block, so one byte is asked for instead to keep the owner
  // alive.
  void* p = std::realloc(*owner, capacity == 0 ? 1 : capacity);
  if (!p) {
    // realloc leaves the old block in place on failure, so it is freed here to keep the contract
    // that a failed resize frees the owner and nulls it.
    std::free(*owner);
    *owner = nullptr;
    return nullptr;
  }
  *owner = p;
  return static_cast<char*>(p);
}
void malloc_release(void* owner) { std::free(owner); }

constexpr ByteBufferAllocator kMallocAllocator{malloc_allocate, malloc_resize, malloc_release};
// Atomic, so that installing an allocator on one thread and constructing buffers on another do not
// race on the pointer.
std::atomic<const ByteBufferAllocator*> current_allocator{&kMallocAllocator};

}  // namespace

void set_byte_buffer_allocator(const ByteBufferAllocator* allocator) {
  current_allocator.store(allocator ? allocator : &kMallocAllocator);
}

ByteBuffer::ByteBuffer() : allocator_(current_allocator.load()) {}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : allocator_(other.allocator_),
      owner_(std::exchange(other.owner_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The current storage is released through this buffer's own allocator before the other
    // buffer's allocator is adopted.
    reset();
    allocator_ = other.allocator_;
    owner_ = std::exchange(other.owner_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { reset(); }

void ByteBuffer::reset() noexcept {
  if (owner_) allocator_->release(owner_);
  owner_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool ByteBuffer::reserve(std::size_t capacity) {
  // Never shrinks: a request at or below the current capacity succeeds without touching the
  // storage.
  if (capacity <= capacity_) return true;
  if (!owner_) {
    char* data = nullptr;
    void* owner = allocator_->allocate(capacity, &data);
    if (!owner) return false;
    owner_ = owner;
    data_ = data;
  } else {
    char* data = allocator_->resize(&owner_, capacity);
    // resize has already freed owner_ and set it to null, so only the view and the counts are
    // cleared here.
    if (!data) {
      data_ = nullptr;
      size_ = capacity_ = 0;
      return false;
    }
    data_ = data;
  }
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::append(const char* data, std::size_t size) {
  if (size == 0) return true;  // an empty buffer has no storage to copy into
  // Written as a subtraction, which cannot overflow because size_ never exceeds capacity_.
  // Example: appending 10000 bytes to an empty buffer gives wanted 4096, which is raised to 10000;
  // appending 200 bytes at size 4000 and capacity 4096 gives 8192.
  if (size > capacity_ - size_) {
    std::size_t wanted = capacity_ < 4096 ? 4096 : capacity_ * 2;
    if (wanted < size_ + size) wanted = size_ + size;
    if (!reserve(wanted)) return false;
  }
  std::memcpy(data_ + size_, data, size);
  size_ += size;
  return true;
}

void* ByteBuffer::release_storage() {
  if (!owner_) return nullptr;
  // A failed shrink has already freed and nulled owner_, so reset() only clears the counts.
  if (capacity_ != size_ && !allocator_->resize(&owner_, size_)) {
    reset();
    return nullptr;
  }
  void* owner = std::exchange(owner_, nullptr);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return owner;
}

ByteBuffer copy_to_buffer(std::string_view bytes) {
  ByteBuffer copy;
  if (!copy.append(bytes.data(), bytes.size())) throw std::bad_alloc();
  return copy;
}

}  // namespace kinovel
