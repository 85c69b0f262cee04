#include "mot_converter/plain_trc_rows.hpp"

#include <cstdint>

#include "mot_converter/x86_simd.hpp"

namespace kinovel::motion {

#if KINOVEL_X86_SIMD

namespace {

constexpr std::size_t kBlock = 64;

// One block's bytes by kind, one bit per byte. Unusual bytes are those a
// plain row cannot hold: controls other than tab and line feed, space, and
// anything outside ASCII.
struct BlockMasks {
  std::uint64_t tabs;
  std::uint64_t feeds;
  std::uint64_t unusual;
};

std::uint64_t bits(int mask, int shift) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(mask)) << shift;
}

struct Sse2Scan {
  // Copies a block from `in` to `out` with commas for tabs.
  static BlockMasks convert(const char* in, char* out) noexcept {
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i bang = _mm_set1_epi8('!');
    const __m128i tab_to_comma = _mm_set1_epi8(',' - '\t');
    BlockMasks masks{0, 0, 0};
    for (int part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * part));
      const __m128i is_tab = _mm_cmpeq_epi8(bytes, tab);
      const __m128i is_feed = _mm_cmpeq_epi8(bytes, feed);
      // A signed comparison: bytes from 0x80 on are negative, so below too.
      const __m128i below_bang = _mm_cmplt_epi8(bytes, bang);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part),
                       _mm_add_epi8(bytes, _mm_and_si128(is_tab, tab_to_comma)));
      const __m128i unusual = _mm_andnot_si128(_mm_or_si128(is_tab, is_feed), below_bang);
      masks.tabs |= bits(_mm_movemask_epi8(is_tab), 16 * part);
      masks.feeds |= bits(_mm_movemask_epi8(is_feed), 16 * part);
      masks.unusual |= bits(_mm_movemask_epi8(unusual), 16 * part);
    }
    return masks;
  }
};

struct Avx2Scan {
  [[gnu::target("avx2")]] static BlockMasks convert(const char* in, char* out) noexcept {
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i feed = _mm256_set1_epi8('\n');
    const __m256i bang = _mm256_set1_epi8('!');
    const __m256i tab_to_comma = _mm256_set1_epi8(',' - '\t');
    BlockMasks masks{0, 0, 0};
    for (int part = 0; part < 2; ++part) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * part));
      const __m256i is_tab = _mm256_cmpeq_epi8(bytes, tab);
      const __m256i is_feed = _mm256_cmpeq_epi8(bytes, feed);
      const __m256i below_bang = _mm256_cmpgt_epi8(bang, bytes);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * part),
                          _mm256_add_epi8(bytes, _mm256_and_si256(is_tab, tab_to_comma)));
      const __m256i unusual = _mm256_andnot_si256(_mm256_or_si256(is_tab, is_feed), below_bang);
      masks.tabs |= bits(_mm256_movemask_epi8(is_tab), 32 * part);
      masks.feeds |= bits(_mm256_movemask_epi8(is_feed), 32 * part);
      masks.unusual |= bits(_mm256_movemask_epi8(unusual), 32 * part);
    }
    return masks;
  }
};

// Bits below `bit` (0 to 63).
std::uint64_t below(unsigned bit) noexcept { return (std::uint64_t{1} << bit) - 1; }

// Bits above `bit` (0 to 63).
std::uint64_t above(unsigned bit) noexcept { return bit == 63 ? 0 : ~std::uint64_t{0} << (bit + 1); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether a line's first cell, ended by a tab, is a whole number.
bool starts_with_frame_number(const char* line) noexcept {
  const char* p = line;
  while (is_digit(*p)) ++p;
  return p != line && *p == '\t';
}

template <class Scan>
PlainRowsProgress convert_rows(const char* begin, const char* scan_end, const char* end, char* out,
                               std::size_t separators) noexcept {
  // Within one call every converted row is as long as its line, so a byte's
  // output is at a fixed distance from it.
  const auto output_at = [begin, out](const char* input) { return out + (input - begin); };
  const char* line = begin;
  std::size_t tabs = 0;             // in the current line, before this block
  std::uint64_t unusual = 0;        // the same, non-zero when any
  for (const char* block = begin; block < scan_end && static_cast<std::size_t>(end - block) >= kBlock;
       block += kBlock) {
    BlockMasks masks = Scan::convert(block, output_at(block));
    for (std::uint64_t feeds = masks.feeds; feeds != 0; feeds &= feeds - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(feeds));
      const char* const feed = block + bit;
      const std::size_t line_tabs = tabs + static_cast<std::size_t>(__builtin_popcountll(masks.tabs & below(bit)));
      const std::uint64_t line_unusual = masks.unusual & below(bit);
      const char* content_end = feed;
      if ((unusual | line_unusual) != 0) {
        // A carriage return ending the line is the only unusual byte allowed.
        const bool carriage_return =
            unusual == 0 && bit > 0 && line_unusual == std::uint64_t{1} << (bit - 1) && feed[-1] == '\r';
        if (!carriage_return) return {line, output_at(line), true};
        --content_end;
      }
      if (line_tabs != separators) {
        // Many writers end every row with a tab: one empty extra cell.
        if (line_tabs != separators + 1 || content_end == line || content_end[-1] != '\t') {
          return {line, output_at(line), true};
        }
        --content_end;
      }
      if (!starts_with_frame_number(line)) return {line, output_at(line), true};
      if (content_end != feed) {
        char* const row_end = output_at(content_end);
        *row_end = '\n';
        return {feed + 1, row_end + 1, false};
      }
      line = feed + 1;
      tabs = 0;
      unusual = 0;
      masks.tabs &= above(bit);
      masks.unusual &= above(bit);
    }
    tabs += static_cast<std::size_t>(__builtin_popcountll(masks.tabs));
    unusual |= masks.unusual;
  }
  return {line, output_at(line), false};
}

[[gnu::target("avx2"), gnu::flatten]] PlainRowsProgress convert_rows_avx2(const char* begin, const char* scan_end,
                                                                         const char* end, char* out,
                                                                         std::size_t separators) noexcept {
  return convert_rows<Avx2Scan>(begin, scan_end, end, out, separators);
}

// Every processor with AVX2 so far has BMI1 and BMI2 too, but this is not
// promised; the AVX2 scans of short decimals use all three.
bool has_avx2() noexcept {
  static const bool supported =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return supported;
}

}  // namespace

RowScan best_row_scan() noexcept { return has_avx2() ? RowScan::Avx2 : RowScan::Sse2; }

PlainRowsProgress convert_plain_rows(RowScan scan, const char* begin, const char* scan_end, const char* end,
                                     char* out, std::size_t separators) noexcept {
  switch (scan) {
    case RowScan::Avx2:
      if (has_avx2()) return convert_rows_avx2(begin, scan_end, end, out, separators);
      [[fallthrough]];
    case RowScan::Sse2: return convert_rows<Sse2Scan>(begin, scan_end, end, out, separators);
    case RowScan::Portable: break;
  }
  return {begin, out, false};
}

#else  // no vector scan on this architecture

RowScan best_row_scan() noexcept { return RowScan::Portable; }

PlainRowsProgress convert_plain_rows(RowScan, const char* begin, const char*, const char*, char* out,
                                     std::size_t) noexcept {
  return {begin, out, false};
}

#endif

}  // namespace kinovel::motion
