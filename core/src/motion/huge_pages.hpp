#pragma once
// Large freshly written buffers are offered huge pages: writing a new buffer
// of a hundred megabytes otherwise spends as long in page faults, one per
// 4 KB, as the work that fills it.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kinovel::motion {

// Only a hint: where the kernel has no transparent huge pages or declines,
// the memory stays as it is.
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{1} << 21;
  if (data == nullptr || size < 2 * kHugePage) return;  // no whole huge page inside
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + size) & ~(page - 1);
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace kinovel::motion
