#pragma once
// ASCII white space, which separates MOT values and is trimmed from cells:
// the space, and tab to carriage return (tab, line feed, vertical tab, form
// feed, carriage return). The vector scanners test the same range.

namespace kinovel::motion {

inline constexpr char kFirstSpaceControl = '\t';
inline constexpr char kLastSpaceControl = '\r';

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || (c >= kFirstSpaceControl && c <= kLastSpaceControl);
}

}  // namespace kinovel::motion
