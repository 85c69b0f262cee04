#pragma once
// The commonest values of a motion file, short plain decimals such as
// "-1234.567890", read straight into doubles. The digits of the integer and
// of the fraction are each taken from one 8-byte word (counted and combined
// with a few multiplications), and the value is formed as m / 10^k: with at
// most 14 digits m is below 2^53 and k is at most 7, so m and 10^k are both
// doubles exactly and the one division, correctly rounded, gives the
// correctly rounded value of the decimal (the same double as parse_float).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kinovel::motion {

// Bytes read_plain_decimal may read from its start; the text must have them.
inline constexpr std::size_t kPlainDecimalReach = 24;

namespace plain_decimal_detail {

// Eight bytes as digit values: byte i is text[i] - '0' wherever the bytes
// up to it are digits (a borrow only reaches bytes after a non-digit).
inline std::uint64_t digit_word(const char* text) noexcept {
  std::uint64_t word;
  std::memcpy(&word, text, sizeof word);
  return word - 0x3030303030303030ULL;
}

// How many leading bytes of a digit word are digits (0 to 8). A byte is a
// digit when its value is at most 9: adding 0x76 sets its top bit otherwise,
// and a carry out of a byte only reaches the bytes after a non-digit.
inline unsigned leading_digits(std::uint64_t digits) noexcept {
  const std::uint64_t non_digits = ((digits + 0x7676767676767676ULL) | digits) & 0x8080808080808080ULL;
  return non_digits == 0 ? 8U : static_cast<unsigned>(std::countr_zero(non_digits)) / 8;
}

// The number written by the first `count` (1 to 8) digits of a digit word,
// the first the most significant: the word is shifted so that the digits
// fill its top bytes behind zeros, then combined pairwise.
inline std::uint64_t digits_value(std::uint64_t digits, unsigned count) noexcept {
  std::uint64_t v = digits << (8 * (8 - count));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return v & 0xFFFFFFFFULL;
}

inline constexpr std::uint64_t kPowersOfTen[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
inline constexpr double kSignedPowersOfTen[2][8] = {{1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7},
                                                    {-1e0, -1e1, -1e2, -1e3, -1e4, -1e5, -1e6, -1e7}};

// ±m / 10^k for m below 2^53: both are doubles exactly, so the division's
// rounding is the only one, and it rounds alike for either sign, so the sign
// is taken from the divisor without a branch (signs in motion data follow
// no pattern a predictor could learn); a negative zero gives -0.0. (m as a
// signed integer: converting an unsigned one costs a test and a branch.)
inline double signed_quotient(std::uint64_t mantissa, unsigned fraction_digits, unsigned negative) noexcept {
  return static_cast<double>(static_cast<std::int64_t>(mantissa)) / kSignedPowersOfTen[negative][fraction_digits];
}

}  // namespace plain_decimal_detail

// Reads [-] digits [. digits] at `begin`, with at most 7 digits before the
// dot and 7 after it and at least one digit in all. Returns the end of the
// number, or nullptr when the text there has another form (the caller then
// reads it with parse_float). What follows the number is not looked at: the
// caller checks that a separator does. `begin` must have kPlainDecimalReach
// readable bytes.
inline const char* read_plain_decimal(const char* begin, double& value) noexcept {
  if constexpr (std::endian::native != std::endian::little) {
    (void)begin;
    (void)value;
    return nullptr;
  } else {
    using namespace plain_decimal_detail;
    const unsigned negative = *begin == '-' ? 1U : 0U;
    const char* p = begin + negative;
    const std::uint64_t integer_word = digit_word(p);
    const unsigned integer_digits = leading_digits(integer_word);
    if (integer_digits == 8) return nullptr;
    std::uint64_t mantissa = integer_digits != 0 ? digits_value(integer_word, integer_digits) : 0;
    p += integer_digits;
    unsigned fraction_digits = 0;
    if (*p == '.') {
      const std::uint64_t fraction_word = digit_word(p + 1);
      fraction_digits = leading_digits(fraction_word);
      if (fraction_digits == 8 || integer_digits + fraction_digits == 0) return nullptr;
      if (fraction_digits != 0) {
        mantissa = mantissa * kPowersOfTen[fraction_digits] + digits_value(fraction_word, fraction_digits);
      }
      p += 1 + fraction_digits;
    } else if (integer_digits == 0) {
      return nullptr;
    }
    value = signed_quotient(mantissa, fraction_digits, negative);
    return p;
  }
}

}  // namespace kinovel::motion
