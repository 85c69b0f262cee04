#pragma once
// The commonest values of a motion table, short plain decimals such as
// "-12.345600", normalised with a handful of vector instructions: the
// number's extent, its dot, its first and last non-zero digits come from
// byte masks of one 16-byte load, and the text is copied whole and cut.

#include <cstddef>

#include "mot_converter/float_text.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kinovel::motion {

// Bytes write_short_plain_decimal may read from `begin` and write at `out`.
inline constexpr std::size_t kShortDecimalWindow = 16;

// The same result as write_leading_plain_decimal, for a number of at most 15
// characters of the form [-] digits [. digits] whose integer part has no
// leading zero (a single "0" aside). `written_end` is nullptr for anything
// else, which write_leading_plain_decimal then decides on. At most 15
// characters hold at most 15 significant digits and keep any non-zero value
// between 1e-14 and 1e15, so the normalised text is the shortest form of its
// double. `begin` and `out` must each have kShortDecimalWindow bytes.
inline PlainDecimalResult write_short_plain_decimal(char* out, const char* begin) noexcept {
#if defined(__x86_64__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
  const __m128i from_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(from_zero, nine), from_zero)));
  const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'))));
  auto dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.'))));
  const unsigned sign = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')))) & 1U;

  const auto length = static_cast<unsigned>(__builtin_ctz(~(digits | dots | sign) | 0x10000U));
  const PlainDecimalResult not_written{begin + length, nullptr};
  if (length == kShortDecimalWindow) return not_written;
  const unsigned within = (1U << length) - 1;
  dots &= within;
  // One dot at most, a digit right after the sign, no zero leading digits.
  if ((dots & (dots - 1)) != 0 || ((digits >> sign) & 1U) == 0) return not_written;
  if (((zeros >> sign) & 1U) != 0 && ((digits >> (sign + 1)) & 1U) != 0) return not_written;

  const unsigned non_zero = digits & ~zeros & within;
  if (non_zero == 0) {  // zero, keeping its sign
    if (sign != 0) *out++ = '-';
    out[0] = '0';
    out[1] = '.';
    out[2] = '0';
    return {begin + length, out + 3};
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  const unsigned dot = dots != 0 ? static_cast<unsigned>(__builtin_ctz(dots)) : length;
  const auto last = static_cast<unsigned>(31 - __builtin_clz(non_zero));
  if (last > dot) return {begin + length, out + last + 1};  // cut after the last non-zero fraction digit
  out[dot] = '.';
  out[dot + 1] = '0';
  return {begin + length, out + dot + 2};
#else
  (void)out;
  return {begin, nullptr};
#endif
}

}  // namespace kinovel::motion
