#include "network/body_sink.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace kinovel {

namespace {
constexpr std::size_t kFirstGrowth = 16 * 1024;
}  // namespace

void BodySink::head_complete(std::int64_t announced) noexcept {
  announced_ = 0;
  if (announced <= 0) return;
  if (static_cast<std::uint64_t>(announced) < std::numeric_limits<std::size_t>::max() - kPadding)
    announced_ = static_cast<std::size_t>(announced);
  // Only a head start: when even this cannot be had, the body may still fit.
  (void)reserve(std::min(announced_, kReservedFromHeader));
}

std::size_t BodySink::capacity() const noexcept {
  if (as_bytes_) return bytes_.capacity();
  return text_.capacity() > kPadding ? text_.capacity() - kPadding : 0;
}

bool BodySink::reserve(std::size_t total) noexcept {
  if (as_bytes_) return bytes_.reserve(total);
  try {
    text_.reserve(total + kPadding);
    return true;
  } catch (...) {  // std::bad_alloc, or std::length_error past max_size()
    return false;
  }
}

bool BodySink::append(const char* data, std::size_t size) noexcept {
  const std::size_t needed = this->size() + size;
  if (needed > capacity()) {
    std::size_t grown = std::max(capacity() * 2, kFirstGrowth);
    if (announced_ >= needed) grown = std::min(grown, announced_);
    if (!reserve(std::max(grown, needed))) return false;
  }
  if (as_bytes_) return bytes_.append(data, size);
  text_.append(data, size);  // within capacity: cannot throw
  return true;
}

}  // namespace kinovel
