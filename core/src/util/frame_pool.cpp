#include "util/frame_pool.hpp"

#include <new>

namespace kinovel::rt {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;  // frames of up to 2 KiB are kept
constexpr std::size_t kKeptPerClass = 8;

// Trivially destructible on purpose: a frame freed during thread exit, after
// the closer below has run, still finds valid (closed) lists.
struct FreeLists {
  void* blocks[kClasses][kKeptPerClass];
  unsigned char count[kClasses];
  bool closed;
};

thread_local FreeLists lists{};

// Frees what the thread still keeps when it ends.
struct Closer {
  ~Closer() {
    lists.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (unsigned i = 0; i < lists.count[c]; ++i) ::operator delete(lists.blocks[c][i]);
      lists.count[c] = 0;
    }
  }
};

std::size_t size_class(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

// Keeping a block on a thread makes sure that thread frees its lists at exit.
void keep(std::size_t c, void* frame) noexcept {
  thread_local Closer closer;
  lists.blocks[c][lists.count[c]++] = frame;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = size_class(size);
  if (c < kClasses && lists.count[c] > 0) return lists.blocks[c][--lists.count[c]];
  // Kept sizes are allocated whole-class, so any frame of the class fits.
  return ::operator new(c < kClasses ? (c + 1) * kGranule : size);
}

void release_frame(void* frame, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (c < kClasses && !lists.closed && lists.count[c] < kKeptPerClass) {
    keep(c, frame);
    return;
  }
  ::operator delete(frame);
}

}  // namespace kinovel::rt
