#pragma once
// Runs of short plain decimals, the bulk of a motion table's rows, written
// from byte masks of 64-byte windows: each window is classified once with
// vector instructions and every value lying wholly inside it is then taken
// with a few bit operations, where write_short_plain_decimal classifies a
// 16-byte window per value.

#include <cstddef>
#include <string_view>

#include "motion/row_scan.hpp"

namespace kinovel::motion {

// Bytes write_short_decimal_run may read from a window's start: the masks
// cover 64, and a value is copied with a 16-byte load.
inline constexpr std::size_t kShortDecimalRunWindow = 80;

struct ShortDecimalRun {
  // Where the caller goes on: the first value not taken, or a place at or
  // past `line_end` when the line was taken to its end.
  const char* next;
  char* written_end;
  std::size_t values;  // in the row so far, those of this run included
};

// Writes, as write_short_plain_decimal does, the values of the line from
// `begin` (a value's first byte) to `line_end` while they qualify for it,
// the row holds fewer than `max_values` and a whole window from the value
// on lies before `text_end`. `values` counts the row's values already
// written: every value after the first is preceded by a comma. Writes at
// most (the input taken) times two plus 17 bytes at `out`. Portable scans
// take nothing.
ShortDecimalRun write_short_decimal_run(RowScan scan, char* out, const char* begin, const char* line_end,
                                        const char* text_end, std::size_t values,
                                        std::size_t max_values) noexcept;

}  // namespace kinovel::motion
