#pragma once
// The bulk of a TRC file's data section, converted with vector instructions.
// Most rows are plain: printable ASCII cells separated by tabs, exactly one
// cell per CSV column, a whole-number frame. Their CSV row is the line itself
// with commas for tabs, so whole runs of such rows are copied to the output
// in 64-byte blocks, converting as they go and checking each row as its line
// feed passes. Any other row is left to the row-by-row converter.

#include <cstddef>
#include <string_view>

#include "motion/row_scan.hpp"

namespace kinovel::motion {

// Room the output needs past what the rows themselves take: blocks are
// written whole.
inline constexpr std::size_t kPlainRowsOutputMargin = 64;

struct PlainRowsProgress {
  const char* read;      // start of the first line not converted
  char* written;         // end of the CSV written for the lines converted
  bool stopped_at_row;   // the line at `read` is not plain
};

// Converts the plain rows at `begin` for a file of `separators` + 1 columns.
// Starts no block at or past `scan_end` and reads nothing at or past `end`
// (lines must end with a line feed before `end` to be taken). Writes up to
// (scan_end - begin) + kPlainRowsOutputMargin bytes at `out`. Returns early
// after a row whose CSV is shorter than its line (a carriage return or a
// trailing tab dropped), so the caller can realign.
PlainRowsProgress convert_plain_rows(RowScan scan, const char* begin, const char* scan_end, const char* end,
                                     char* out, std::size_t separators) noexcept;

}  // namespace kinovel::motion
