#include "motion/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fast_float/fast_float.h>

namespace kinovel::motion {

namespace {

bool equals_lower_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

char* write_text(char* out, std::string_view text) noexcept {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* write_zeros(char* out, std::size_t count) noexcept {
  std::memset(out, '0', count);
  return out + count;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A double has 15 significant decimal digits that always survive a round
// trip through it (DBL_DIG); within the normal range, that is.
constexpr std::size_t kExactDigits = 15;
// Longest plain decimal taken as text: at most 40 characters keep any
// non-zero value between 1e-40 and 1e40, far inside the normal range.
constexpr std::size_t kLongestPlainDecimal = 40;

// Copies the few characters of a number; the loop is short enough that a
// call to memcpy would cost more.
char* copy_short(char* out, const char* begin, const char* end) noexcept {
  while (begin < end) *out++ = *begin++;
  return out;
}

}  // namespace

bool parse_float(std::string_view text, double& value) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (p == end) return false;

  const char first = *p;
  if (first != '.' && (first < '0' || first > '9')) {
    const std::string_view word(p, static_cast<std::size_t>(end - p));
    if (equals_lower_case(word, "inf") || equals_lower_case(word, "infinity")) {
      value = negative ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    if (equals_lower_case(word, "nan")) {
      value = std::nan("");
      return true;
    }
    return false;
  }

  // The sign was taken off above, so fast_float sees only the digits; it
  // rounds correctly and turns overflow into infinity and underflow into 0.
  double magnitude = 0;
  const auto result = fast_float::from_chars(p, end, magnitude);
  if (result.ec != std::errc() || result.ptr != end) return false;
  value = negative ? -magnitude : magnitude;
  return true;
}

char* write_shortest_decimal(char* out, double value) noexcept {
  if (std::isnan(value)) return write_text(out, "nan");
  if (std::isinf(value)) return write_text(out, value < 0 ? "-inf" : "inf");

  // The shortest round-trip digits come from to_chars in scientific form;
  // they are then laid out positionally. (to_chars' own fixed form is not
  // used: for large integers it prints every digit of the exact binary value,
  // 1e23 as 99999999999999991611392, where the shortest digits padded with
  // zeros are wanted.)
  char scientific[32];
  const auto [scientific_end, ec] =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  (void)ec;  // 32 characters always suffice for a double

  const char* p = scientific;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  std::size_t digit_count = 0;
  digits[digit_count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[digit_count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < scientific_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // value = d.ddd x 10^exponent
  if (exponent < 0) {
    out = write_text(out, "0.");
    out = write_zeros(out, static_cast<std::size_t>(-exponent - 1));
    return write_text(out, std::string_view(digits, digit_count));
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digit_count <= integer_digits) {
    out = write_text(out, std::string_view(digits, digit_count));
    out = write_zeros(out, integer_digits - digit_count);
    return write_text(out, ".0");
  }
  out = write_text(out, std::string_view(digits, integer_digits));
  *out++ = '.';
  return write_text(out, std::string_view(digits + integer_digits, digit_count - integer_digits));
}

PlainDecimalResult write_leading_plain_decimal(char* out, const char* begin, const char* end) noexcept {
  const char* p = begin;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* integer_begin = p;
  while (p < end && is_digit(*p)) ++p;
  const char* const integer_end = p;
  const char* fraction_begin = p;
  const char* fraction_end = p;
  if (p < end && *p == '.') {
    fraction_begin = ++p;
    while (p < end && is_digit(*p)) ++p;
    fraction_end = p;
  }
  const PlainDecimalResult not_written{p, nullptr};
  if (integer_begin == integer_end && fraction_begin == fraction_end) return not_written;
  if (static_cast<std::size_t>(p - begin) > kLongestPlainDecimal) return not_written;

  while (integer_begin < integer_end && *integer_begin == '0') ++integer_begin;
  while (fraction_end > fraction_begin && fraction_end[-1] == '0') --fraction_end;
  std::size_t significant;
  if (integer_begin == integer_end) {
    const char* first = fraction_begin;
    while (first < fraction_end && *first == '0') ++first;
    significant = static_cast<std::size_t>(fraction_end - first);
  } else if (fraction_begin < fraction_end) {
    significant = static_cast<std::size_t>((integer_end - integer_begin) + (fraction_end - fraction_begin));
  } else {
    const char* last = integer_end;
    while (last[-1] == '0') --last;
    significant = static_cast<std::size_t>(last - integer_begin);
  }
  if (significant > kExactDigits) return not_written;

  if (negative) *out++ = '-';
  if (integer_begin == integer_end) {
    *out++ = '0';
  } else {
    out = copy_short(out, integer_begin, integer_end);
  }
  *out++ = '.';
  if (fraction_begin == fraction_end) {
    *out++ = '0';
  } else {
    out = copy_short(out, fraction_begin, fraction_end);
  }
  return {p, out};
}

char* write_number_as_shortest_decimal(char* out, std::string_view text) noexcept {
  const char* const end = text.data() + text.size();
  const PlainDecimalResult plain = write_leading_plain_decimal(out, text.data(), end);
  if (plain.read_end == end && plain.written_end != nullptr) return plain.written_end;
  double value;
  if (!parse_float(text, value)) return nullptr;
  return write_shortest_decimal(out, value);
}

}  // namespace kinovel::motion
