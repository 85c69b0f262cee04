#include "motion/short_decimal_run.hpp"

#include <cstdint>

#include "motion/vector_bytes.hpp"

namespace kinovel::motion {

#if KINOVEL_X86_SIMD

namespace {

constexpr unsigned kMaskBits = 64;
static_assert(kShortDecimalRunWindow == kMaskBits + 16);

// A window's bytes by kind, one bit per byte.
struct WindowMasks {
  std::uint64_t digits;
  std::uint64_t zeros;
  std::uint64_t dots;
  std::uint64_t minus;
  std::uint64_t separators;  // ASCII white space
};

template <class Bytes>
WindowMasks classify_window(const char* in) noexcept {
  WindowMasks masks{0, 0, 0, 0, 0};
  for (unsigned shift = 0; shift < kMaskBits; shift += Bytes::kWidth) {
    const char* const p = in + shift;
    masks.digits |= Bytes::digits(p) << shift;
    masks.zeros |= Bytes::equal(p, '0') << shift;
    masks.dots |= Bytes::equal(p, '.') << shift;
    masks.minus |= Bytes::equal(p, '-') << shift;
    masks.separators |= Bytes::spaces(p) << shift;
  }
  return masks;
}

// The rules are write_short_plain_decimal's, checked for all the window's
// pieces (runs of bytes between separators) at once where they can be. A
// window is read again from the first value that does not end inside it.
template <class Bytes>
ShortDecimalRun write_run(char* out, const char* window, const char* line_end, const char* text_end,
                          std::size_t values, std::size_t max_values) noexcept {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  while (values < max_values && window < line_end &&
         static_cast<std::size_t>(text_end - window) >= kShortDecimalRunWindow) {
    const WindowMasks masks = classify_window<Bytes>(window);
    const std::uint64_t separators = masks.separators;
    // A window starts at a value or, after one ending near the window's
    // end, at the separators that follow it.
    if (separators == kAll) {
      window += kMaskBits;
      continue;
    }
    const std::uint64_t starts = ~separators & ((separators << 1) | 1U);
    const std::uint64_t signs = masks.minus & starts;
    const std::uint64_t integer_starts = (starts & ~signs) | (signs << 1);
    // Bytes that keep their piece off this path: anything but digits, dots
    // and a leading minus; no digit where the integer part starts (which
    // may be the separator after a lone sign); a zero leading other digits.
    const std::uint64_t rejected = (~separators & ~(masks.digits | masks.dots | signs)) |
                                   (integer_starts & ~masks.digits) |
                                   (integer_starts & masks.zeros & (masks.digits >> 1));
    // The values to take start before the line's end.
    const auto line_left = static_cast<std::size_t>(line_end - window);
    const std::uint64_t line_starts = line_left < kMaskBits ? starts & ((std::uint64_t{1} << line_left) - 1) : starts;
    if (line_starts == 0) return {window + line_left, out, values};
    auto first = static_cast<unsigned>(__builtin_ctzll(line_starts));
    for (;;) {
      const ShortDecimalRun not_taken{window + first, out, values};
      const std::uint64_t from_first = kAll << first;
      const std::uint64_t separators_after = separators & from_first;
      if (separators_after == 0) {
        if (first == 0) return not_taken;
        break;  // read again from a window starting at the value
      }
      const auto stop = static_cast<unsigned>(__builtin_ctzll(separators_after));
      const unsigned length = stop - first;
      if (length > 15) return not_taken;
      // The piece and the separator after it (2 << 63 wraps to all bits).
      const std::uint64_t examined = from_first & ((std::uint64_t{2} << stop) - 1);
      const std::uint64_t dots = masks.dots & examined;
      if ((rejected & examined) != 0 || (dots & (dots - 1)) != 0) return not_taken;

      *out = ',';  // overwritten by the value when it is the row's first
      char* const value_out = out + (values > 0);
      const std::uint64_t non_zero = masks.digits & ~masks.zeros & examined;
      if (non_zero == 0) {  // zero, keeping its sign
        char* zero_out = value_out;
        if (window[first] == '-') *zero_out++ = '-';
        zero_out[0] = '0';
        zero_out[1] = '.';
        zero_out[2] = '0';
        out = zero_out + 3;
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(value_out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + first)));
        const unsigned dot = dots != 0 ? static_cast<unsigned>(__builtin_ctzll(dots)) : stop;
        const auto last = static_cast<unsigned>(63 - __builtin_clzll(non_zero));
        if (last > dot) {  // cut after the last non-zero fraction digit
          out = value_out + (last - first) + 1;
        } else {
          value_out[dot - first] = '.';
          value_out[dot - first + 1] = '0';
          out = value_out + (dot - first) + 2;
        }
      }
      ++values;
      const std::uint64_t following = line_starts & (kAll << stop);
      if (following == 0) {
        first = kMaskBits;
        break;
      }
      first = static_cast<unsigned>(__builtin_ctzll(following));
      if (values >= max_values) return {window + first, out, values};
    }
    window += first;
  }
  return {window, out, values};
}

[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] ShortDecimalRun write_run_avx2(char* out, const char* begin,
                                                                    const char* line_end, const char* text_end,
                                                                    std::size_t values,
                                                                    std::size_t max_values) noexcept {
  return write_run<Avx2Bytes>(out, begin, line_end, text_end, values, max_values);
}

}  // namespace

ShortDecimalRun write_short_decimal_run(RowScan scan, char* out, const char* begin, const char* line_end,
                                        const char* text_end, std::size_t values,
                                        std::size_t max_values) noexcept {
  switch (scan) {
    case RowScan::Avx2:
      if (best_row_scan() == RowScan::Avx2) return write_run_avx2(out, begin, line_end, text_end, values, max_values);
      [[fallthrough]];
    case RowScan::Sse2: return write_run<Sse2Bytes>(out, begin, line_end, text_end, values, max_values);
    case RowScan::Portable: break;
  }
  return {begin, out, values};
}

#else  // no vector scan on this architecture

ShortDecimalRun write_short_decimal_run(RowScan, char* out, const char* begin, const char*, const char*,
                                        std::size_t values, std::size_t) noexcept {
  return {begin, out, values};
}

#endif

}  // namespace kinovel::motion
