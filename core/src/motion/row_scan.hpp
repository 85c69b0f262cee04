#pragma once
// Which instructions the scanners of plain rows and values use. Every scan
// gives the same result; the tests and fuzzers check each against the
// portable one.

namespace kinovel::motion {

// How plain rows are scanned, narrowest first. Portable means no bulk pass:
// every row goes through the row-by-row reading.
enum class RowScan { Portable, Sse2, Avx2 };

// The widest scan the running CPU supports (looked up once).
RowScan best_row_scan() noexcept;

}  // namespace kinovel::motion
