#pragma once
// Runs of short plain decimals read into doubles a 64-byte window at a time.
// The window's bytes are classified once with vector instructions; each
// value's extent then comes from the masks, so the values of a window are
// read independently of each other (read_plain_decimal, finding each value's
// end from its digits, chains every value to the one before it).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "mot_converter/plain_decimal_value.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kinovel::motion {

// Bytes past a window's start the run reads: the window, then the digit
// words of a value starting at its end.
inline constexpr std::size_t kPlainDecimalRunReach = 80;

struct PlainDecimalRun {
  const char* last_end;  // the end of the last value read; nullptr when none was
  std::size_t index;     // where the next value goes
};

namespace plain_decimal_detail {

struct WindowMasks {
  std::uint64_t stops;  // what ends a value: separators, line feeds, carriage returns
  std::uint64_t digits;
  std::uint64_t dots;
  std::uint64_t minus;
};

#if defined(__x86_64__)
// `separator` 0 stands for ASCII white space (MOT rows).
inline WindowMasks classify_window(const char* window, char separator) noexcept {
  const auto at_most = [](__m128i x, char limit) { return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(limit)), x); };
  const auto bits = [](__m128i selected, unsigned part) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(selected))) << (16 * part);
  };
  WindowMasks masks{0, 0, 0, 0};
  for (unsigned part = 0; part < 4; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 * part));
    const __m128i line_ends = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
    const __m128i stops = separator == 0
                              ? _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                             at_most(_mm_sub_epi8(bytes, _mm_set1_epi8('\t')), '\r' - '\t'))
                              : _mm_or_si128(line_ends, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(separator)));
    masks.stops |= bits(stops, part);
    masks.digits |= bits(at_most(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), 9), part);
    masks.dots |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.')), part);
    masks.minus |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('-')), part);
  }
  return masks;
}
#endif

// Bits [from, to) of a mask, to < 64.
inline std::uint64_t bit_range(unsigned from, unsigned to) noexcept {
  return ((std::uint64_t{1} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
}

// The value of the window's bytes [start, stop) when they are
// [-] digits [. digits] with at most 7 digits on either side of the dot and
// one at least: the rules and the exact division of read_plain_decimal.
inline bool window_value(const char* window, const WindowMasks& masks, unsigned start, unsigned stop,
                         double& value) noexcept {
  const unsigned negative = static_cast<unsigned>(masks.minus >> start) & 1U;
  const unsigned digits_begin = start + negative;
  if (digits_begin >= stop) return false;
  const std::uint64_t body = bit_range(digits_begin, stop);
  const std::uint64_t dot = masks.dots & body;
  if ((dot & (dot - 1)) != 0 || (masks.digits & body) != (body & ~dot)) return false;
  const unsigned dot_at = dot != 0 ? static_cast<unsigned>(std::countr_zero(dot)) : stop;
  const unsigned integer_digits = dot_at - digits_begin;
  const unsigned fraction_digits = dot != 0 ? stop - dot_at - 1 : 0;
  if (integer_digits > 7 || fraction_digits > 7 || integer_digits + fraction_digits == 0) return false;
  std::uint64_t mantissa = integer_digits != 0 ? digits_value(digit_word(window + digits_begin), integer_digits) : 0;
  if (fraction_digits != 0) {
    mantissa = mantissa * kPowersOfTen[fraction_digits] + digits_value(digit_word(window + dot_at + 1), fraction_digits);
  }
  value = with_sign(exact_quotient(mantissa, fraction_digits), negative);
  return true;
}

}  // namespace plain_decimal_detail

// Reads the cells of a row separated by `separator` from `begin` (a cell's
// first byte) to `line_end`, into out[index], out[index + 1], ... below
// out[limit], while each is a short plain decimal followed by the separator
// or ending the line, and while a whole window from it lies before
// `text_end`. The caller takes the cell the run stopped at.
inline PlainDecimalRun read_plain_decimal_cells(const char* begin, const char* line_end, const char* text_end,
                                                char separator, double* out, std::size_t index,
                                                std::size_t limit) noexcept {
  PlainDecimalRun run{nullptr, index};
#if defined(__x86_64__)
  using namespace plain_decimal_detail;
  const char* window = begin;
  while (run.index < limit && static_cast<std::size_t>(text_end - window) >= kPlainDecimalRunReach) {
    const WindowMasks masks = classify_window(window, separator);
    unsigned start = 0;
    for (;;) {
      const std::uint64_t stops = masks.stops & (~std::uint64_t{0} << start);
      if (stops == 0) {
        if (start == 0) return run;  // a cell longer than a window
        break;                       // read again from a window at the cell
      }
      const auto stop = static_cast<unsigned>(std::countr_zero(stops));
      const char* const cell_end = window + stop;
      double value;
      if ((cell_end != line_end && *cell_end != separator) || !window_value(window, masks, start, stop, value)) {
        return run;
      }
      out[run.index++] = value;
      run.last_end = cell_end;
      if (cell_end == line_end || run.index == limit) return run;
      start = stop + 1;
      if (start == 64) break;
    }
    window += start;
  }
#else
  (void)begin, (void)line_end, (void)text_end, (void)separator, (void)out, (void)limit;
#endif
  return run;
}

// The same for a row of values separated by ASCII white space (MOT), from
// `begin` anywhere in the row: values are read while they are short plain
// decimals followed by white space.
inline PlainDecimalRun read_plain_decimal_values(const char* begin, const char* line_end, const char* text_end,
                                                 double* out, std::size_t index, std::size_t limit) noexcept {
  PlainDecimalRun run{nullptr, index};
#if defined(__x86_64__)
  using namespace plain_decimal_detail;
  const char* window = begin;
  while (run.index < limit && static_cast<std::size_t>(text_end - window) >= kPlainDecimalRunReach) {
    const WindowMasks masks = classify_window(window, 0);
    unsigned start = 0;
    for (;;) {
      const std::uint64_t values = ~masks.stops & (~std::uint64_t{0} << start);
      if (values == 0) {
        start = 64;  // white space to the window's end
        break;
      }
      const auto value_start = static_cast<unsigned>(std::countr_zero(values));
      if (window + value_start >= line_end) return run;
      const std::uint64_t stops = masks.stops & (~std::uint64_t{0} << value_start);
      if (stops == 0) {
        if (value_start == 0) return run;  // a value longer than a window
        start = value_start;
        break;
      }
      const auto stop = static_cast<unsigned>(std::countr_zero(stops));
      double value;
      if (!window_value(window, masks, value_start, stop, value)) return run;
      out[run.index++] = value;
      run.last_end = window + stop;
      if (run.index == limit) return run;
      start = stop;
    }
    window += start;
    if (window >= line_end) return run;
  }
#else
  (void)begin, (void)line_end, (void)text_end, (void)out, (void)limit;
#endif
  return run;
}

}  // namespace kinovel::motion
