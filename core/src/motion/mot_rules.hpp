#pragma once
// The rules of MOT text that converting it to CSV and reading it into arrays
// share: the header and where the rows start, comments, the declared column
// count, and which first lines hold column labels.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kinovel::motion {

// Whether text trimmed at least at its start opens with "endheader", in any
// ASCII letter case (no other character lower-cases to one of its letters).
bool starts_with_endheader(std::string_view text) noexcept;

// Whether a trimmed line is blank or a comment ("#", "%" or "//").
bool is_comment(std::string_view trimmed) noexcept;

// Whether a line from `offset` on opens with "endheader".
bool endheader_follows(std::string_view text, std::size_t offset) noexcept;

// Where a comment starts in a data line: the first "#", else the first
// "//", else the first "%"; the line's size when it has none.
std::size_t comment_start(std::string_view line) noexcept;

// The "nColumns" value as a count: an optional "+" and decimal digits. A
// count larger than the whole text is refused: it cannot describe the text's
// rows, and honouring it would let a few bytes of header ask for an output
// of any size.
std::optional<std::size_t> declared_column_count(std::string_view value, std::size_t text_size) noexcept;

// A MOT text up to its rows. Comment and blank lines before anything else
// are skipped. Then key=value lines are header fields; an "endheader" line
// ends the header; any other line is prose of the header when an
// "endheader" follows it, else the header ends before it. After the header,
// the first line that is not a comment (or blank) holds the column labels or
// is the first row.
struct MotHeader {
  // The key=value lines, key and value trimmed, those without a key left out.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::string_view> declared_columns;  // the last "nColumns" value
  bool has_header = false;                           // a key=value or "endheader" line
  std::optional<std::string_view> first_line;        // labels or the first row
  std::size_t first_line_number = 0;                 // from 1
  std::size_t first_line_offset = 0;                 // the text's size without one
  std::size_t after_first_line = 0;                  // offset of the line after it
  // The first line that `acceptable` refused, and its number; reading stops there.
  std::string_view refused_line;
  std::size_t refused_number = 0;
};

// Reads the header of `text`, each line it walks checked by `acceptable`.
MotHeader read_mot_header(std::string_view text, bool (*acceptable)(std::string_view) noexcept);

// Whether a first line holds column labels rather than the first row: unless
// all of it before a comment reads as numbers.
bool holds_labels(std::string_view first_line) noexcept;

// The converter's older rule, kept because the CSV it has always written
// follows it: labels when the line has a letter of any script or an
// underscore anywhere. A first row with an exponent or spelt "inf"/"nan"
// therefore becomes the converter's labels while holds_labels reads it as
// a row, and a first line of symbols without letters ("° ²") is a row to
// the converter (dropped as no numbers, or, without "nColumns", leaving the
// column count unknown) where holds_labels takes it for labels.
bool has_label_character(std::string_view line) noexcept;

}  // namespace kinovel::motion
