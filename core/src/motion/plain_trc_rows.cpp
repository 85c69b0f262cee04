#include "motion/plain_trc_rows.hpp"

#include <cstdint>

#include "motion/vector_bytes.hpp"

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

// Copies a block from `in` to `out` with commas for tabs.
template <class Bytes>
BlockMasks convert_block(const char* in, char* out) noexcept {
  BlockMasks masks{0, 0, 0};
  for (unsigned shift = 0; shift < kBlock; shift += Bytes::kWidth) {
    const char* const p = in + shift;
    const std::uint64_t tabs = Bytes::equal(p, '\t');
    const std::uint64_t feeds = Bytes::equal(p, '\n');
    // Controls, space and every byte from 0x80 on, but tabs and line feeds.
    const std::uint64_t unusual = Bytes::signed_below(p, '!') & ~(tabs | feeds);
    masks.tabs |= tabs << shift;
    masks.feeds |= feeds << shift;
    masks.unusual |= unusual << shift;
    // Last, so that the bytes are loaded once: `out` may be anywhere.
    Bytes::copy_replacing(p, out + shift, '\t', ',');
  }
  return masks;
}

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

template <class Bytes>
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
    BlockMasks masks = convert_block<Bytes>(block, output_at(block));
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
  return convert_rows<Avx2Bytes>(begin, scan_end, end, out, separators);
}

}  // namespace

PlainRowsProgress convert_plain_rows(RowScan scan, const char* begin, const char* scan_end, const char* end,
                                     char* out, std::size_t separators) noexcept {
  switch (scan) {
    case RowScan::Avx2:
      if (best_row_scan() == RowScan::Avx2) return convert_rows_avx2(begin, scan_end, end, out, separators);
      [[fallthrough]];
    case RowScan::Sse2: return convert_rows<Sse2Bytes>(begin, scan_end, end, out, separators);
    case RowScan::Portable: break;
  }
  return {begin, out, false};
}

#else  // no vector scan on this architecture

PlainRowsProgress convert_plain_rows(RowScan, const char* begin, const char*, const char*, char* out,
                                     std::size_t) noexcept {
  return {begin, out, false};
}

#endif

}  // namespace kinovel::motion
