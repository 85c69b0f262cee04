#pragma once
// Storage for coroutine frames, recycled per thread. A call runs the same few
// coroutines every time (the operation, the request, the exchange), so their
// frames are handed back and forth through a small free list per size class
// instead of the general allocator. Oversized frames and overflow go straight
// to operator new/delete.

#include <cstddef>

namespace kinovel::rt {

// Throws std::bad_alloc when no memory can be had, as operator new does.
void* allocate_frame(std::size_t size);
// `size` must be the one the frame was allocated with.
void release_frame(void* frame, std::size_t size) noexcept;

}  // namespace kinovel::rt
