#pragma once
// Runs of short plain decimals read into doubles a 64-byte window at a time.
// The window's bytes are classified once with vector instructions; each
// value's extent then comes from the masks, so the values of a window are
// read independently of each other (read_plain_decimal, finding each value's
// end from its digits, chains every value to the one before it). Each scan
// classifies with vectors of its own width; Portable reads nothing.

#include <cstddef>

#include "motion/row_scan.hpp"

namespace kinovel::motion {

// Bytes past a window's start the run reads: the window, then the digit
// words of a value starting at its end.
inline constexpr std::size_t kPlainDecimalRunReach = 80;

struct PlainDecimalRun {
  const char* last_end;  // the end of the last value read; nullptr when none was
  std::size_t index;     // where the next value goes
};

// Reads the cells of a row separated by `separator` from `begin` (a cell's
// first byte) to `line_end`, into out[index], out[index + 1], ... below
// out[limit], while each is a short plain decimal ([-] digits [. digits],
// at most 7 digits on either side of the dot and one at least) followed by
// the separator or ending the line, and while a whole window from it lies
// before `text_end`. A null `line_end` stands for the first line feed or
// carriage return after a cell. The caller takes the cell the run stopped
// at. A scan the CPU lacks falls back to the widest it has.
PlainDecimalRun read_plain_decimal_cells(RowScan scan, const char* begin, const char* line_end, const char* text_end,
                                         char separator, double* out, std::size_t index, std::size_t limit) noexcept;

// The same for a row of values separated by ASCII white space (MOT), from
// `begin` anywhere in the row: values are read while they are short plain
// decimals followed by white space.
PlainDecimalRun read_plain_decimal_values(RowScan scan, const char* begin, const char* line_end,
                                          const char* text_end, double* out, std::size_t index,
                                          std::size_t limit) noexcept;

}  // namespace kinovel::motion
