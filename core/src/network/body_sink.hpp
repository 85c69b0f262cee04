#pragma once
// Where an answer's body is received while it arrives: a text (with spare
// room after it for the JSON parser) or a ByteBuffer (downloads).
//
// The announced length is only a hint: a server can announce anything. At most
// kReservedFromHeader is set aside before any byte arrives; after that the
// buffer doubles as bytes come in, never past the announced length while the
// body stays within it, so a truthful length wastes little and a false one
// costs no more than twice what really arrived.
//
// Nothing here throws: it runs inside libcurl's callbacks, where an exception
// must not pass. A failure to get memory is reported as false.

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/byte_buffer.hpp"

namespace kinovel {

class BodySink {
 public:
  // Spare bytes kept after a text body, for the JSON parser's padding.
  static constexpr std::size_t kPadding = 64;
  static constexpr std::size_t kReservedFromHeader = std::size_t{64} << 20;

  explicit BodySink(bool as_bytes) : as_bytes_(as_bytes) {}

  // A head is complete; `announced` is its Content-Length, negative when it
  // has none. Called again for every later head (after an interim 1xx).
  void head_complete(std::int64_t announced) noexcept;

  // Appends bytes of the body; false when the memory cannot be had (the
  // transfer must then fail).
  bool append(const char* data, std::size_t size) noexcept;

  // Room for body bytes before the buffer must grow (padding excluded).
  std::size_t capacity() const noexcept;
  std::size_t size() const noexcept { return as_bytes_ ? bytes_.size() : text_.size(); }

  std::string take_text() noexcept { return std::move(text_); }
  ByteBuffer take_bytes() noexcept { return std::move(bytes_); }

 private:
  bool reserve(std::size_t total) noexcept;

  bool as_bytes_;
  std::string text_;
  ByteBuffer bytes_;
  std::size_t announced_ = 0;  // 0 when unknown
};

}  // namespace kinovel
