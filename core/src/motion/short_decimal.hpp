#pragma once
// The commonest values of a motion table, short plain decimals such as
// "-12.345600", normalised with a handful of vector instructions: the
// number's extent, its dot, its first and last non-zero digits come from
// byte masks of one 16-byte load, and the text is copied whole and cut.

#include <cstddef>
#include <cstring>

#include "motion/float_text.hpp"

#include "motion/vector_bytes.hpp"

namespace kinovel::motion {

// Bytes write_short_plain_decimal may read from `begin` and write at `out`.
inline constexpr std::size_t kShortDecimalWindow = 16;

struct ShortDecimalResult {
  // The first byte after the value and the separators that follow it, as
  // far as the window reaches.
  const char* next;
  char* written_end;  // nullptr when the value was not taken
};

// Writes what write_leading_plain_decimal writes, for a value of at most 15
// characters of the form [-] digits [. digits] whose integer part has no
// leading zero (a single "0" aside) and which a separator (ASCII white
// space) follows. `written_end` is nullptr for anything else, which the
// caller then decides on. At most 15 characters hold at most 15 significant
// digits and keep any non-zero value between 1e-14 and 1e15, so the
// normalised text is the shortest form of its double. `begin` and `out`
// must each have kShortDecimalWindow bytes.
inline ShortDecimalResult write_short_plain_decimal(char* out, const char* begin) noexcept {
#if KINOVEL_X86_SIMD
  using Bytes = Sse2Bytes;
  const auto digits = static_cast<unsigned>(Bytes::digits(begin));
  const auto zeros = static_cast<unsigned>(Bytes::equal(begin, '0'));
  auto dots = static_cast<unsigned>(Bytes::equal(begin, '.'));
  const unsigned sign = static_cast<unsigned>(Bytes::equal(begin, '-')) & 1U;
  const auto separators = static_cast<unsigned>(Bytes::spaces(begin));

  const auto length = static_cast<unsigned>(__builtin_ctz(~(digits | dots | sign) | 0x10000U));
  const ShortDecimalResult not_written{begin, nullptr};
  if (((separators >> length) & 1U) == 0) return not_written;  // also when 16 long
  const unsigned within = (1U << length) - 1;
  dots &= within;
  // One dot at most, a digit right after the sign, no zero leading digits.
  if ((dots & (dots - 1)) != 0 || ((digits >> sign) & 1U) == 0) return not_written;
  if (((zeros >> sign) & 1U) != 0 && ((digits >> (sign + 1)) & 1U) != 0) return not_written;

  const char* const next = begin + __builtin_ctz((~separators & ~within & ~(1U << length)) | 0x10000U);
  const unsigned non_zero = digits & ~zeros & within;
  if (non_zero == 0) {  // zero, keeping its sign
    if (sign != 0) *out++ = '-';
    out[0] = '0';
    out[1] = '.';
    out[2] = '0';
    return {next, out + 3};
  }
  std::memcpy(out, begin, kShortDecimalWindow);
  const unsigned dot = dots != 0 ? static_cast<unsigned>(__builtin_ctz(dots)) : length;
  const auto last = static_cast<unsigned>(31 - __builtin_clz(non_zero));
  if (last > dot) return {next, out + last + 1};  // cut after the last non-zero fraction digit
  out[dot] = '.';
  out[dot + 1] = '0';
  return {next, out + dot + 2};
#else
  (void)out;
  return {begin, nullptr};
#endif
}

}  // namespace kinovel::motion
