/*
 * Tests the number primitives under the motion converters: the spellings parse_float accepts and
 * refuses, the exponent-free shortest text of write_shortest_decimal, and the routes
 * write_number_as_shortest_decimal, write_short_plain_decimal and write_short_decimal_run, which
 * must write from the text exactly what parsing to a double and writing it back gives. normalise
 * and printf_shortest reduce decimal texts to significant digits and an exponent, so the shortest
 * output can be compared with the fewest digits printf needs to round-trip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "motion/float_text.hpp"
#include "motion/short_decimal.hpp"
#include "motion/short_decimal_run.hpp"

namespace kinovel::motion {
namespace {

// Turns what write_shortest_decimal writes into a buffer of kMaxDecimalLength bytes into a string.
std::string shortest_decimal(double value) {
  char buffer[kMaxDecimalLength];
  return std::string(buffer, write_shortest_decimal(buffer, value));
}

// Each value starts at 12345, so a call that returns true without storing a result fails the
// comparison. Overflow parses as a signed infinity and underflow as zero instead of failing.
TEST(ParseFloat, AcceptedForms) {
  struct Case {
    const char* text;
    double value;
  };
  const std::vector<Case> cases = {
      {"1", 1},          {"-1", -1},         {"+1", 1},          {".5", 0.5},
      {"-.5", -0.5},     {"3.", 3},          {"007", 7},         {"1e3", 1000},
      {"1E+3", 1000},    {"2.5e-3", 0.0025}, {"1.e2", 100},      {"0.1", 0.1},
      {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0},
      {"inf", HUGE_VAL}, {"+Inf", HUGE_VAL}, {"-INFINITY", -HUGE_VAL}, {"infinity", HUGE_VAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double value = 12345;
    ASSERT_TRUE(parse_float(c.text, value));
    EXPECT_EQ(value, c.value);
  }
  double value = 0;
  // NaN never equals itself, so it is checked with isnan; -0 equals 0, so only its sign bit tells
  // it apart.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan);
    EXPECT_TRUE(parse_float(nan, value));
    EXPECT_TRUE(std::isnan(value));
  }
  ASSERT_TRUE(parse_float("-0", value));
  EXPECT_TRUE(std::signbit(value));
}

// The whole text must be a number: surrounding blanks, hexadecimal, digit separators, nan with a
// payload, partial words and non-ASCII digits are all refused.
TEST(ParseFloat, RejectedForms) {
  for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "+-1", "-+1", "--1", "0x10",
                           "1p3", "nan(1)", "nan()", "infin", "infinityy", "in", " 1", "1 ", "1,5",
                           "1_000", "1d3", "١"}) {
    SCOPED_TRACE(text);
    double value = 0;
    EXPECT_FALSE(parse_float(text, value));
  }
}

// With no exponent, extremes spell out every digit, denorm_min with 323 zeros after the point;
// infinity keeps its sign but NaN is written nan whatever its sign bit.
TEST(ShortestDecimal, FixedCases) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2, "2.0"},
      {-17, "-17.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e23, "100000000000000000000000.0"},
      {std::ldexp(1.0, 64), "18446744073709552000.0"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortest_decimal(c.value), c.text);
  }
}

// Significant digits and decimal exponent of a decimal text, so that
// positional and scientific spellings of one number compare equal.
struct Decimal {
  std::string digits;
  long exponent = 0;  // value = 0.digits x 10^exponent
  bool operator==(const Decimal&) const = default;
};

// Collects digits while skipping signs, notes where the point fell (the end when there is none),
// adds the exponent, then strips zeros. For "0.0250e1": digits 00250, point 1, exponent 1 + 1 = 2;
// two leading zeros lower it to 0 and leave 25, so 0.25 x 10^0. An all-zero text gives empty
// digits and exponent 0.
Decimal normalise(const std::string& text) {
  Decimal d;
  long point = -1;
  long exponent = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = static_cast<long>(d.digits.size());
    } else if (c == 'e' || c == 'E') {
      exponent = std::strtol(text.c_str() + i + 1, nullptr, 10);
      break;
    } else if (c >= '0' && c <= '9') {
      d.digits += c;
    }
  }
  if (point < 0) point = static_cast<long>(d.digits.size());
  d.exponent = point + exponent;
  const std::size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return {"", 0};
  d.exponent -= static_cast<long>(first);
  d.digits.erase(0, first);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  return d;
}

// The fewest significant digits printf needs for `value` to read back
// unchanged: the reference for "shortest".
Decimal printf_shortest(double value) {
  char buffer[64];
  // Precision counts digits after the first, so this tries 1 to 17 significant digits and keeps
  // the first that strtod reads back exactly.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, value);
    if (std::strtod(buffer, nullptr) == value) return normalise(buffer);
  }
  std::snprintf(buffer, sizeof buffer, "%.16e", value);
  return normalise(buffer);
}

// Even steps take a random 53-bit integer scaled by 2^-1074 to 2^971, covering subnormals and
// staying finite; odd steps take an integer within ±1000000 over a power of ten up to 10^9. Every
// text must be positional, contain a point with a digit after it, read back exactly and carry the
// same digits as printf's shortest.
TEST(ShortestDecimal, RoundTripsWithFewestDigits) {
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> binary_exponent(-1074, 971);
  std::uniform_int_distribution<int> decimal_places(0, 9);
  for (int i = 0; i < 20000; ++i) {
    double value;
    if (i % 2 == 0) {
      value = std::ldexp(static_cast<double>(random() >> 11), binary_exponent(random));
    } else {  // values as measurement files hold them: a few decimals
      value = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) /
              std::pow(10.0, decimal_places(random));
    }
    if (i % 3 == 0) value = -value;
    const std::string text = shortest_decimal(value);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
    ASSERT_NE(text.find('.'), std::string::npos);
    ASSERT_NE(text.back(), '.');
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    EXPECT_TRUE(normalise(text) == printf_shortest(value));
  }
}

TEST(ShortestDecimal, TextRouteMatchesConversion) {
  // Plain decimals as files hold them, with up to 20 significant digits,
  // stray zeros and signs: writing the text directly, by either route, must
  // give exactly what converting to double and back gives.
  std::mt19937_64 random(7);
  // Picks uniformly from low to high inclusive.
  const auto pick = [&](int low, int high) {
    return static_cast<int>(low + static_cast<int>(random() % static_cast<std::uint64_t>(high - low + 1)));
  };
  int short_route_taken = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const int sign = pick(0, 3);
    if (sign == 1) text += '-';
    if (sign == 2) text += '+';
    // One text in three starts with one to three stray zeros.
    text += std::string(static_cast<std::size_t>(pick(0, 2) == 0 ? pick(1, 3) : 0), '0');
    const int integer_digits = pick(0, 12);
    for (int d = 0; d < integer_digits; ++d) text += static_cast<char>('0' + pick(0, 9));
    // A text without integer digits always gets a point and at least one fraction digit, so it
    // stays a number.
    if (integer_digits == 0 || pick(0, 3) > 0) {
      text += '.';
      const int fraction_digits = pick(integer_digits == 0 ? 1 : 0, 12);
      for (int d = 0; d < fraction_digits; ++d) text += static_cast<char>('0' + pick(0, 9));
      text += std::string(static_cast<std::size_t>(pick(0, 2) == 0 ? pick(1, 4) : 0), '0');
    }
    SCOPED_TRACE(text);
    double value = 0;
    ASSERT_TRUE(parse_float(text, value));
    char buffer[kMaxDecimalLength];
    char* end = write_number_as_shortest_decimal(buffer, text);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(end - buffer)), shortest_decimal(value));
    // The vector route, where it takes the number, reads the whole text and
    // the separators after it.
    const std::string windowed = text + "\t \r" + std::string(kShortDecimalWindow, '7');
    const ShortDecimalResult short_route = write_short_plain_decimal(buffer, windowed.data());
    if (short_route.written_end != nullptr) {
      ++short_route_taken;
      // The text is followed by three separators and then digits, so next must point just past the
      // separators, or at the window's end when text and separators together fill it.
      EXPECT_EQ(short_route.next, windowed.data() + std::min(text.size() + 3, kShortDecimalWindow));
      EXPECT_EQ(std::string(buffer, short_route.written_end), shortest_decimal(value));
    }
    // The window route takes the same numbers and writes the same text.
    const std::string line = text + "\t \r";
    const std::string window = line + "\n" + std::string(kShortDecimalRunWindow, '7');
    for (const RowScan scan : {RowScan::Sse2, RowScan::Avx2}) {
      // Skips scans this machine cannot run: both when only the portable scan exists, and AVX2
      // unless it is the best.
      if (best_row_scan() == RowScan::Portable || (scan == RowScan::Avx2 && best_row_scan() != scan)) continue;
      const ShortDecimalRun run =
          write_short_decimal_run(scan, buffer, window.data(), window.data() + line.size(),
                                  window.data() + window.size(), 0, 1);
      // The run route must take a number exactly when the short route did.
      EXPECT_EQ(run.values, short_route.written_end != nullptr ? 1U : 0U);
      if (run.values == 1) {
        EXPECT_GE(run.next, window.data() + line.size());
        EXPECT_EQ(std::string(buffer, run.written_end), shortest_decimal(value));
      }
    }
  }
#if defined(__x86_64__)
  // The vector route exists there and takes a good share of these numbers.
  EXPECT_GT(short_route_taken, 5000);
#endif
  char buffer[kMaxDecimalLength];
  // Text that is not a number makes the direct route return nullptr.
  for (const char* rejected : {"", ".", "-", "1.2.3", "1e", "--1", "x"}) {
    EXPECT_EQ(write_number_as_shortest_decimal(buffer, rejected), nullptr) << rejected;
  }
}

}  // namespace
}  // namespace kinovel::motion
