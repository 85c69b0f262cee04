#pragma once
// Walks text line by line without copying. Lines end at a line feed, which
// is dropped together with a carriage return directly before it; a last line
// without a line feed still counts, an empty text has no lines.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kinovel::motion {

class LineCursor {
 public:
  explicit LineCursor(std::string_view text, std::size_t offset = 0) noexcept
      : text_(text), offset_(offset) {}

  bool next(std::string_view& line) noexcept {
    if (offset_ >= text_.size()) return false;
    const char* begin = text_.data() + offset_;
    const std::size_t left = text_.size() - offset_;
    const void* feed = std::memchr(begin, '\n', left);
    if (feed == nullptr) {
      line = std::string_view(begin, left);
      offset_ = text_.size();
      return true;
    }
    std::size_t length = static_cast<const char*>(feed) - begin;
    offset_ += length + 1;
    if (length > 0 && begin[length - 1] == '\r') --length;
    line = std::string_view(begin, length);
    return true;
  }

  // Byte offset of the line the next call returns.
  std::size_t offset() const noexcept { return offset_; }
  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
  std::size_t offset_;
};

}  // namespace kinovel::motion
