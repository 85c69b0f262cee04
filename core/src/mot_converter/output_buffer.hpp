#pragma once
// Growing output for the converters, written through a raw pointer so the
// row loops need no per-field allocation or bounds-checked append.
//
// Room is made with make_room(n) before writing up to n bytes at end().
// Capacity is reserved once from an estimate; the string's size is then
// advanced in steps of a few hundred kilobytes, so the zero-filling done by
// resize() touches memory just before it is written instead of sweeping the
// whole buffer up front. A large buffer is offered huge pages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "mot_converter/huge_pages.hpp"

namespace kinovel::motion {

class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t expected_size) {
    text_.reserve(expected_size);
    advise_huge_pages(text_.data(), text_.capacity());
  }

  char* end() noexcept { return text_.data() + length_; }
  std::size_t length() const noexcept { return length_; }

  void make_room(std::size_t bytes) {
    if (text_.size() - length_ >= bytes) return;
    // A step never goes past the reserved capacity: that would reallocate
    // and copy everything written so far, when the estimate suffices.
    text_.resize(std::max(length_ + bytes, std::min(text_.size() + kStep, text_.capacity())));
  }
  // Keeps the `bytes` written at end() in the output.
  void commit(std::size_t bytes) noexcept { length_ += bytes; }
  void commit_to(char* new_end) noexcept { length_ = static_cast<std::size_t>(new_end - text_.data()); }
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

  std::string take() && {
    text_.resize(length_);
    return std::move(text_);
  }

 private:
  static constexpr std::size_t kStep = std::size_t{1} << 18;
  std::string text_;
  std::size_t length_ = 0;
};

}  // namespace kinovel::motion
