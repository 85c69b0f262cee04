#pragma once
// Numbers as text: reading the values of motion files and writing them back
// in the shortest form that reads back as the same double.

#include <cstddef>
#include <string_view>

namespace kinovel::motion {

// Accepts an optional sign followed by either decimal digits with optional
// fraction and exponent ("1", "-.5", "1.", "2.5E-3"), or "inf", "infinity"
// or "nan" in any letter case. Nothing else: no surrounding white space, no
// hexadecimal, no "nan(...)". Out-of-range values become infinity or zero.
bool parse_float(std::string_view text, double& value) noexcept;

// Upper bound on what write_shortest_decimal writes (a subnormal spelt out
// without exponent needs a little over 340 characters).
inline constexpr std::size_t kMaxDecimalLength = 352;

// Writes `value` as the shortest decimal that reads back as the same double,
// in positional notation with at least one fractional digit: 2 -> "2.0",
// 1e-7 -> "0.0000001", 1e23 -> "100000000000000000000000.0", -0 -> "-0.0".
// Non-finite values are written "inf", "-inf" and "nan". Returns the end of
// the written text.
char* write_shortest_decimal(char* out, double value) noexcept;

// Writes the number `text` holds as write_shortest_decimal would, or returns
// nullptr when parse_float rejects `text`.
char* write_number_as_shortest_decimal(char* out, std::string_view text) noexcept;

// The quick route of write_number_as_shortest_decimal, for scanning a line
// without splitting it first. Reads the longest plain decimal ([sign]
// digits [. digits], no exponent) at `begin` and, if it has at most 15
// significant digits, writes it without redundant zeros: no other decimal of
// 15 or fewer digits reads as the same double (DBL_DIG), so that text is the
// double's shortest form and no conversion is needed. `written_end` is
// nullptr when nothing was written.
struct PlainDecimalResult {
  const char* read_end;
  char* written_end;
};
PlainDecimalResult write_leading_plain_decimal(char* out, const char* begin, const char* end) noexcept;

}  // namespace kinovel::motion
