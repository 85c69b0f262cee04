#include "motion/plain_decimal_run.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "motion/plain_decimal_value.hpp"
#include "motion/vector_bytes.hpp"

namespace kinovel::motion {

#if KINOVEL_X86_SIMD

namespace {

using namespace plain_decimal_detail;

// A window's bytes by kind, one bit per byte.
struct WindowMasks {
  std::uint64_t stops;  // what ends a value: separators, line feeds, carriage returns
  std::uint64_t digits;
  std::uint64_t dots;
  std::uint64_t minus;
  std::uint64_t separators;  // of the stops, the separators (none for white space)
};

// Shuffles for Avx2Window::value by integer and fraction digit count:
// byte 16 - n + k of the result takes digit k of the n, byte k of the text
// for the integer's and byte k + 1 (past the dot) for the fraction's; the
// bytes before are zero (a shuffle index with the top bit set).
struct DigitPlacement {
  alignas(16) std::uint8_t shuffle[8][8][16];
};

constexpr DigitPlacement make_digit_placement() {
  DigitPlacement table{};
  for (unsigned integer = 0; integer < 8; ++integer) {
    for (unsigned fraction = 0; fraction < 8; ++fraction) {
      const unsigned n = integer + fraction;
      for (unsigned byte = 0; byte < 16; ++byte) {
        std::uint8_t source = 0x80;
        if (byte + n >= 16) {
          const unsigned k = byte + n - 16;
          source = static_cast<std::uint8_t>(k < integer ? k : k + 1);
        }
        table.shuffle[integer][fraction][byte] = source;
      }
    }
  }
  return table;
}

constexpr DigitPlacement kDigitPlacementTable = make_digit_placement();
constexpr const auto& kDigitPlacement = kDigitPlacementTable.shuffle;

// A window's masks, from 64 / Bytes::kWidth vectors of it. `separator` 0
// stands for ASCII white space (MOT rows).
template <class Bytes>
WindowMasks classify_window(const char* window, char separator) noexcept {
  WindowMasks masks{0, 0, 0, 0, 0};
  for (unsigned shift = 0; shift < 64; shift += Bytes::kWidth) {
    const char* const p = window + shift;
    if (separator == 0) {
      masks.stops |= Bytes::spaces(p) << shift;
    } else {
      const std::uint64_t separators = Bytes::equal(p, separator) << shift;
      masks.separators |= separators;
      masks.stops |= separators | (Bytes::equal(p, '\n') | Bytes::equal(p, '\r')) << shift;
    }
    masks.digits |= Bytes::digits(p) << shift;
    masks.dots |= Bytes::equal(p, '.') << shift;
    masks.minus |= Bytes::equal(p, '-') << shift;
  }
  return masks;
}

// The windows' bytes and how each forms a value.
struct Sse2Window {
  using Bytes = Sse2Bytes;

  // The value of a short plain decimal's digits at `integer`:
  // `integer_digits` of them, then the dot and `fraction_digits` more,
  // negative or not. Each side's digits are one 8-byte word combined with
  // a few multiplications.
  static double value(const char* integer, unsigned integer_digits, unsigned fraction_digits,
                      unsigned negative) noexcept {
    std::uint64_t mantissa = integer_digits != 0 ? digits_value(digit_word(integer), integer_digits) : 0;
    if (fraction_digits != 0) {
      mantissa = mantissa * kPowersOfTen[fraction_digits] +
                 digits_value(digit_word(integer + integer_digits + 1), fraction_digits);
    }
    return signed_quotient(mantissa, fraction_digits, negative);
  }
};

struct Avx2Window {
  using Bytes = Avx2Bytes;

  // The same value with one shuffle and three multiply-adds: the digits
  // (the dot left out) are moved to the end of a 16-byte vector behind
  // zeros and combined pairwise into two 8-digit halves, joined with a
  // 32-bit multiply; the mantissa (below 2^47) becomes a double exactly as
  // the low bits of 2^52. It never leaves the vector registers.
  [[gnu::target("avx2")]] static double value(const char* integer, unsigned integer_digits, unsigned fraction_digits,
                                             unsigned negative) noexcept {
    const __m128i placed = _mm_shuffle_epi8(
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(integer)), _mm_set1_epi8('0')),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kDigitPlacement[integer_digits][fraction_digits])));
    const __m128i pairs = _mm_maddubs_epi16(placed, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_setr_epi16(10000, 1, 10000, 1, 0, 0, 0, 0));
    const __m128i mantissa =
        _mm_add_epi64(_mm_mul_epu32(eights, _mm_set_epi64x(0, 100000000)), _mm_srli_epi64(eights, 32));
    const __m128d two_52 = _mm_castsi128_pd(_mm_set_epi64x(0, 0x4330000000000000));
    const __m128d exact = _mm_sub_sd(_mm_or_pd(_mm_castsi128_pd(mantissa), two_52), two_52);
    return _mm_cvtsd_f64(_mm_div_sd(exact, _mm_set_sd(kSignedPowersOfTen[negative][fraction_digits])));
  }
};

// Bits [from, to) of a mask, to < 64.
std::uint64_t bit_range(unsigned from, unsigned to) noexcept {
  return ((std::uint64_t{1} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
}

// The value of the window's bytes [start, stop) when they are a short plain
// decimal: the rules and the exact division of read_plain_decimal.
template <class Window>
bool window_value(const char* window, const WindowMasks& masks, unsigned start, unsigned stop,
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
  value = Window::value(window + digits_begin, integer_digits, fraction_digits, negative);
  return true;
}

// The cells of a window that end with a separator before any other stop,
// read from the window's start while each is a short plain decimal with a
// dot (the common kind: a cell without one is left to the caller). What
// bytes they hold and where minus signs stand is checked for all of them at
// once; each then needs only its dots and digit counts checked. Returns
// where the cells not read start (the window's start when its bytes are of
// another kind: the caller then takes every cell one by one).
template <class Window>
unsigned checked_cells(const char* window, const WindowMasks& masks, double* out, PlainDecimalRun& run,
                       std::size_t limit) noexcept {
  const std::uint64_t ends = masks.stops & ~masks.separators;
  const std::uint64_t before_end = ends != 0 ? (ends & (~ends + 1)) - 1 : ~std::uint64_t{0};
  std::uint64_t separators = masks.separators & before_end;
  // No more cells than there is room for, so that the loop need not count
  // (more only where a row has too many cells).
  const std::size_t room = limit - run.index;
  while (static_cast<std::size_t>(std::popcount(separators)) > room) {
    separators &= ~(std::uint64_t{1} << (63 - std::countl_zero(separators)));
  }
  if (separators == 0) return 0;
  // Bits 0 to the last separator: the cells and their separators.
  const std::uint64_t cells = ~std::uint64_t{0} >> std::countl_zero(separators);
  const std::uint64_t starts = (separators << 1) | 1;
  if ((cells & ~(masks.digits | masks.dots | masks.minus | separators)) != 0 ||
      (cells & masks.minus & ~starts) != 0) {
    return 0;
  }
  // The values go out through locals, kept in registers, and into `run`
  // at the end.
  double* next = out + run.index;
  unsigned start = 0;
  do {
    const auto stop = static_cast<unsigned>(std::countr_zero(separators));
    const unsigned negative = static_cast<unsigned>(masks.minus >> start) & 1U;
    const unsigned digits_begin = start + negative;
    const unsigned length = stop - digits_begin;
    const std::uint64_t dots = masks.dots >> digits_begin;
    const auto dot = static_cast<unsigned>(std::countr_zero(dots));  // 64 when none
    const auto second_dot = static_cast<unsigned>(std::countr_zero(dots & (dots - 1)));
    if (dot >= length) break;  // no dot
    const unsigned integer_digits = dot;
    const unsigned fraction_digits = length - dot - 1;
    // A lone dot has no digits; a second dot must be past the cell.
    if ((integer_digits | fraction_digits) > 7 || length == 1 || second_dot < length) break;
    *next++ = Window::value(window + digits_begin, integer_digits, fraction_digits, negative);
    start = stop + 1;
    separators &= separators - 1;
  } while (separators != 0);
  if (start != 0) {
    run.index = static_cast<std::size_t>(next - out);
    run.last_end = window + start - 1;
  }
  return start;
}

template <class Window>
PlainDecimalRun cells_run(const char* begin, const char* line_end, const char* text_end, char separator, double* out,
                          std::size_t index, std::size_t limit) noexcept {
  PlainDecimalRun run{nullptr, index};
  const char* window = begin;
  while (run.index < limit && static_cast<std::size_t>(text_end - window) >= kPlainDecimalRunReach) {
    const WindowMasks masks = classify_window<typename Window::Bytes>(window, separator);
    unsigned start = checked_cells<Window>(window, masks, out, run, limit);
    if (run.index == limit) return run;
    for (;;) {
      if (start == 64) break;
      const std::uint64_t stops = masks.stops & (~std::uint64_t{0} << start);
      if (stops == 0) {
        if (start == 0) return run;  // a cell longer than a window
        break;                       // read again from a window at the cell
      }
      const auto stop = static_cast<unsigned>(std::countr_zero(stops));
      const char* const cell_end = window + stop;
      const bool row_end = line_end != nullptr ? cell_end == line_end : *cell_end != separator;
      double value;
      if ((!row_end && *cell_end != separator) || !window_value<Window>(window, masks, start, stop, value)) {
        return run;
      }
      out[run.index++] = value;
      run.last_end = cell_end;
      if (row_end || run.index == limit) return run;
      start = stop + 1;
      if (start == 64) break;
    }
    window += start;
  }
  return run;
}

template <class Window>
PlainDecimalRun values_run(const char* begin, const char* line_end, const char* text_end, double* out,
                           std::size_t index, std::size_t limit) noexcept {
  PlainDecimalRun run{nullptr, index};
  const char* window = begin;
  while (run.index < limit && static_cast<std::size_t>(text_end - window) >= kPlainDecimalRunReach) {
    const WindowMasks masks = classify_window<typename Window::Bytes>(window, 0);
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
      if (!window_value<Window>(window, masks, value_start, stop, value)) return run;
      out[run.index++] = value;
      run.last_end = window + stop;
      if (run.index == limit) return run;
      start = stop;
    }
    window += start;
    if (window >= line_end) return run;
  }
  return run;
}

// The AVX2 scans, compiled whole for AVX2 and BMI (flatten inlines the loop
// and its helpers into them): the bit operations on the masks gain as much
// from BMI's shifts and counts as the classification from the wider vectors.

[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] PlainDecimalRun cells_avx2(const char* begin, const char* line_end,
                                                                const char* text_end, char separator, double* out,
                                                                std::size_t index, std::size_t limit) noexcept {
  return cells_run<Avx2Window>(begin, line_end, text_end, separator, out, index, limit);
}

[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] PlainDecimalRun values_avx2(const char* begin, const char* line_end,
                                                                 const char* text_end, double* out,
                                                                 std::size_t index, std::size_t limit) noexcept {
  return values_run<Avx2Window>(begin, line_end, text_end, out, index, limit);
}

}  // namespace

PlainDecimalRun read_plain_decimal_cells(RowScan scan, const char* begin, const char* line_end, const char* text_end,
                                         char separator, double* out, std::size_t index, std::size_t limit) noexcept {
  switch (std::min(scan, best_row_scan())) {
    case RowScan::Avx2: return cells_avx2(begin, line_end, text_end, separator, out, index, limit);
    case RowScan::Sse2: return cells_run<Sse2Window>(begin, line_end, text_end, separator, out, index, limit);
    case RowScan::Portable: break;
  }
  return {nullptr, index};
}

PlainDecimalRun read_plain_decimal_values(RowScan scan, const char* begin, const char* line_end,
                                          const char* text_end, double* out, std::size_t index,
                                          std::size_t limit) noexcept {
  switch (std::min(scan, best_row_scan())) {
    case RowScan::Avx2: return values_avx2(begin, line_end, text_end, out, index, limit);
    case RowScan::Sse2: return values_run<Sse2Window>(begin, line_end, text_end, out, index, limit);
    case RowScan::Portable: break;
  }
  return {nullptr, index};
}

#else  // no vector scan on this architecture

PlainDecimalRun read_plain_decimal_cells(RowScan, const char*, const char*, const char*, char, double*,
                                         std::size_t index, std::size_t) noexcept {
  return {nullptr, index};
}

PlainDecimalRun read_plain_decimal_values(RowScan, const char*, const char*, const char*, double*, std::size_t index,
                                          std::size_t) noexcept {
  return {nullptr, index};
}

#endif

}  // namespace kinovel::motion
