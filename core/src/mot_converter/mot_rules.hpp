#pragma once
// The rules of MOT text that converting it to CSV and reading it into arrays
// share: the end of the header, comments, and the declared column count.

#include <cstddef>
#include <optional>
#include <string_view>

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

}  // namespace kinovel::motion
