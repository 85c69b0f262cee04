#pragma once
// Growing output for the converters, written through a raw pointer so the
// row loops need no per-field allocation or bounds-checked append.
//
// Room is made with make_room(n) before writing up to n bytes at end().
// Capacity is reserved once from an estimate. The output is a ByteBuffer, so
// the CSV becomes the caller's result (a Python bytes object, through the
// extension's allocator) without being copied, and its storage is never
// zero-filled: memory is first touched when it is written. A large buffer is
// offered huge pages (huge_pages.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "motion/huge_pages.hpp"

#include "util/byte_buffer.hpp"

namespace kinovel::motion {

class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t expected_size) {
    grow_to(expected_size);
    advise_huge_pages(buffer_.data(), buffer_.capacity());
  }

  char* end() noexcept { return buffer_.data() + length_; }
  std::size_t length() const noexcept { return length_; }

  void make_room(std::size_t bytes) {
    if (buffer_.capacity() - length_ >= bytes) return;
    // Past the estimate: the storage doubles, so that rare overruns stay linear.
    grow_to(std::max(length_ + bytes, 2 * buffer_.capacity()));
  }
  // Keeps the `bytes` written at end() in the output.
  void commit(std::size_t bytes) noexcept { length_ += bytes; }
  void commit_to(char* new_end) noexcept { length_ = static_cast<std::size_t>(new_end - buffer_.data()); }
  // Forgets everything written after `length` (a row that turned out unusable).
  void truncate(std::size_t length) noexcept { length_ = length; }

  void append(std::string_view bytes) {
    make_room(bytes.size());
    std::memcpy(end(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void append(char byte) {
    make_room(1);
    *end() = byte;
    commit(1);
  }

  ByteBuffer take() && {
    buffer_.set_size(length_);
    return std::move(buffer_);
  }

 private:
  // Throws std::bad_alloc, as a std::string would, when no memory can be had.
  void grow_to(std::size_t capacity) {
    if (!buffer_.reserve(capacity)) throw std::bad_alloc();
  }

  ByteBuffer buffer_;
  std::size_t length_ = 0;
};

}  // namespace kinovel::motion
