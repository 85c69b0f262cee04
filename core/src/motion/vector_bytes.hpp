#pragma once
// The byte tests the vector scanners are made of, on 16 bytes at a time
// (SSE2) or 32 (AVX2), so that each scanner is written once over either. A
// test returns one bit per byte of the vector at `p`, in the low kWidth
// bits. Vectors never leave these functions: the AVX2 ones are compiled for
// AVX2, and an AVX2 vector handed to code that is not would change the
// calling convention. The scans call them from functions compiled for AVX2
// with gnu::flatten, which inlines them (and a repeated load is loaded once).

#include <cstdint>

#include "motion/ascii_space.hpp"
#include "motion/x86_simd.hpp"

#if KINOVEL_X86_SIMD

namespace kinovel::motion {

struct Sse2Bytes {
  static constexpr unsigned kWidth = 16;

  static std::uint64_t equal(const char* p, char c) noexcept { return mask(_mm_cmpeq_epi8(load(p), _mm_set1_epi8(c))); }
  // Bytes from `low` to `high`, unsigned: min(x - low, high - low) == x - low.
  static std::uint64_t in_range(const char* p, char low, char high) noexcept {
    const __m128i x = _mm_sub_epi8(load(p), _mm_set1_epi8(low));
    return mask(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(static_cast<char>(high - low))), x));
  }
  // Below `c` as signed bytes: every byte from 0x80 on is below too.
  static std::uint64_t signed_below(const char* p, char c) noexcept {
    return mask(_mm_cmplt_epi8(load(p), _mm_set1_epi8(c)));
  }
  static std::uint64_t digits(const char* p) noexcept { return in_range(p, '0', '9'); }
  static std::uint64_t spaces(const char* p) noexcept {
    return equal(p, ' ') | in_range(p, kFirstSpaceControl, kLastSpaceControl);
  }
  // Copies the vector at `in` to `out` with `to` for every `from`.
  static void copy_replacing(const char* in, char* out, char from, char to) noexcept {
    const __m128i bytes = load(in);
    const __m128i found = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi8(bytes, _mm_and_si128(found, _mm_set1_epi8(static_cast<char>(to - from)))));
  }

 private:
  static __m128i load(const char* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static std::uint64_t mask(__m128i selected) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(selected));
  }
};

struct Avx2Bytes {
  static constexpr unsigned kWidth = 32;

  [[gnu::target("avx2")]] static std::uint64_t equal(const char* p, char c) noexcept {
    return mask(_mm256_cmpeq_epi8(load(p), _mm256_set1_epi8(c)));
  }
  [[gnu::target("avx2")]] static std::uint64_t in_range(const char* p, char low, char high) noexcept {
    const __m256i x = _mm256_sub_epi8(load(p), _mm256_set1_epi8(low));
    return mask(_mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(static_cast<char>(high - low))), x));
  }
  [[gnu::target("avx2")]] static std::uint64_t signed_below(const char* p, char c) noexcept {
    return mask(_mm256_cmpgt_epi8(_mm256_set1_epi8(c), load(p)));
  }
  [[gnu::target("avx2")]] static std::uint64_t digits(const char* p) noexcept { return in_range(p, '0', '9'); }
  [[gnu::target("avx2")]] static std::uint64_t spaces(const char* p) noexcept {
    return equal(p, ' ') | in_range(p, kFirstSpaceControl, kLastSpaceControl);
  }
  [[gnu::target("avx2")]] static void copy_replacing(const char* in, char* out, char from, char to) noexcept {
    const __m256i bytes = load(in);
    const __m256i found = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi8(bytes, _mm256_and_si256(found, _mm256_set1_epi8(static_cast<char>(to - from)))));
  }

 private:
  [[gnu::target("avx2")]] static __m256i load(const char* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::target("avx2")]] static std::uint64_t mask(__m256i selected) noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(selected));
  }
};

}  // namespace kinovel::motion

#endif
