#pragma once
// The few Unicode character classes the converters need: white space for
// trimming and splitting, and alphabetic characters for recognising a line of
// column labels. Text handed to these functions is UTF-8; bytes that do not
// form a character count as neither white space nor alphabetic.

#include <string_view>

namespace kinovel::motion {

// The White_Space property (tab to carriage return, space, NEL, no-break
// space, the typographic spaces, line and paragraph separators, ...).
bool is_white_space(char32_t c) noexcept;

// The Alphabetic property: letters of every script plus letter-like marks
// and numerals such as Roman numerals.
bool is_alphabetic(char32_t c) noexcept;

std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

// Takes the next run of non-white-space characters off the front of `rest`.
// Returns false when only white space is left.
bool next_piece(std::string_view& rest, std::string_view& piece) noexcept;

}  // namespace kinovel::motion
