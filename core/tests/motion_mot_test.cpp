/*
 * Tests mot_to_csv, which turns the whitespace-separated text of a MOT file into CSV: header
 * entries up to an endheader line, a column count from labels, nColumns or the first data row,
 * comment cutting, numbers in shortest positional form, and the errors for an unknown column count
 * or invalid UTF-8. expect_conversions runs tables of named cases through csv_or_error, which
 * turns an error into text so one comparison covers success and failure. A randomised test
 * requires every row scan this machine supports to give the same CSV as the portable scan, and
 * convert_motion_data is checked to dispatch on its conversion kind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "motion/motion_conversion.hpp"
#include "motion/short_decimal_run.hpp"
#include "motion_support.hpp"

namespace kinovel {
namespace {

using testing::csv_or_error;
using testing::available_scans;
using testing::error_message;

// The name goes into SCOPED_TRACE so a failing comparison says which case broke.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void expect_conversions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_or_error(mot_to_csv(c.input)), c.expected);
  }
}

// Compares a whole converted fixture with the stored gait.csv fixture.
TEST(MotToCsv, ConvertsInverseKinematicsFile) {
  EXPECT_EQ(csv_or_error(mot_to_csv(testing::read_motion_fixture("gait.mot"))),
            testing::read_motion_fixture("gait.csv"));
}

// Without endheader, the header stops at the first line that is neither an entry nor a comment,
// and that line is then read as the label row: so "Coordinates" becomes the single label and
// nColumns=2 loses to it. Only an exact nColumns key counts, its value trimmed and allowed a plus
// sign; a later entry overrides an earlier one, a value like "2=3" is unusable, and "# nColumns=1"
// inside the header is an entry with a different key.
TEST(MotToCsv, HeaderSection) {
  expect_conversions({
      {"endheader in any case, followed by text", "nColumns=2\nEndHeader here\n1 2\n", "time,col1\n1.0,2.0\n"},
      {"endheader line may be indented", "nColumns=2\n \tendheader\n1 2\n", "time,col1\n1.0,2.0\n"},
      {"title line ignored when an endheader follows", "Coordinates\nnColumns=2\nendheader\n1 2\n",
       "time,col1\n1.0,2.0\n"},
      {"without endheader, the first other line starts the data",
       "Coordinates\nnColumns=2\n1 2\n", "Coordinates\n1.0\n"},
      {"without endheader, a number line starts the data", "nColumns=3\n0 1 2\n", "time,col1,col2\n0.0,1.0,2.0\n"},
      {"leading comments and blank lines skipped", "# made by hand\n\n// note\n% x\nnColumns=2\nendheader\n5\n",
       "time,col1\n5.0,0.0\n"},
      {"later entry replaces earlier", "nColumns=5\nnColumns=2\nendheader\n1 2 3\n", "time,col1\n1.0,2.0\n"},
      {"key and value trimmed", " nColumns =\t+2 \nendheader\n1\n", "time,col1\n1.0,0.0\n"},
      {"key is case-sensitive", "ncolumns=2\nendheader\n1 2 3\n", "time,col1,col2\n1.0,2.0,3.0\n"},
      {"only the first = splits", "nColumns=2=3\nendheader\n1 2 3\n", "time,col1,col2\n1.0,2.0,3.0\n"},
      {"comment line with = inside the header is an entry", "version=1\n# nColumns=1\nendheader\n1 2\n",
       "time,col1\n1.0,2.0\n"},
      {"data section empty, count declared", "nColumns=3\nendheader\n", "time,col1,col2\n"},
      {"header runs to the end", "version=1\nnColumns=2\n", "time,col1\n"},
  });
}

// Priority of the column count: a label row, then a usable nColumns, then the number of values in
// the first data row. A row is labels when a token holds a letter or underscore in any script, so
// "0 1e-3" counts because of the e. An nColumns that fails to parse, overflows 64 bits or exceeds
// what the file could hold is ignored, zero becomes one column, extra values are cut and missing
// ones written as 0.0.
TEST(MotToCsv, ColumnLabelsAndCount) {
  expect_conversions({
      {"labels, extra values dropped, missing ones zero",
       "endheader\ntime\tknee_angle_r\thip_flexion_r\n0.1 5 -3.25 99\n0.2 1\n",
       "time,knee_angle_r,hip_flexion_r\n0.1,5.0,-3.25\n0.2,1.0,0.0\n"},
      {"labels win over nColumns", "nColumns=5\nendheader\nt a\n1 2\n", "t,a\n1.0,2.0\n"},
      {"comment lines before the labels", "endheader\n\n# c\n// c\ntime x\n1 2\n", "time,x\n1.0,2.0\n"},
      {"underscore alone makes labels", "endheader\n_ 1\n1 2\n", "_,1\n1.0,2.0\n"},
      {"letters of other scripts make labels", "endheader\nθ\u00A0φ\n1 2\n", "θ,φ\n1.0,2.0\n"},
      {"letter-like numerals make labels", "endheader\nⅫ 1\n1 2\n", "Ⅻ,1\n1.0,2.0\n"},
      {"single label", "endheader\nangle\n3 4\n", "angle\n3.0\n"},
      {"first row with exponent read as labels", "endheader\n0 1e-3\n1 2\n", "0,1e-3\n1.0,2.0\n"},
      {"symbols without letters are not labels", "nColumns=1\nendheader\n° ²\n5\n", "time\n5.0\n"},
      {"count from the first row", "endheader\n1 2 3\n4 5\n", "time,col1,col2\n1.0,2.0,3.0\n4.0,5.0,0.0\n"},
      {"first row with a comment tail", "endheader\n1 2 % 3\n4 5 6\n", "time,col1\n1.0,2.0\n4.0,5.0\n"},
      {"unusable nColumns falls back to the first row", "nColumns=3a\nendheader\n1 2\n", "time,col1\n1.0,2.0\n"},
      {"nColumns beyond 64 bits falls back", "nColumns=18446744073709551616\nendheader\n1 2\n",
       "time,col1\n1.0,2.0\n"},
      {"nColumns larger than the file falls back", "nColumns=1000000\nendheader\n1 2\n", "time,col1\n1.0,2.0\n"},
      {"nColumns of zero gives one column", "nColumns=0\nendheader\n1 2\n3\n", "time\n1.0\n3.0\n"},
      {"one value per row", "endheader\n7\n8 9\n", "time\n7.0\n8.0\n"},
  });
}

// Only one comment marker is honoured per row, looked for in the order #, //, %: after cutting at
// the first kind found, a lower-ranked marker left before it is an ordinary token, so all three
// precedence cases drop the row. Any token that is not a number, even past the column count, drops
// the whole row. Unicode spaces separate values, 1e400 overflows to inf, and hex, comma decimals
// or nan(1) are refused.
TEST(MotToCsv, DataRows) {
  const std::string head = "endheader\ntime a b\n";
  const std::string names = "time,a,b\n";
  expect_conversions({
      {"comment cut at %", head + "0.3 4 % word\n", names + "0.3,4.0,0.0\n"},
      {"comment cut at //", head + "1 2 // 3\n", names + "1.0,2.0,0.0\n"},
      {"# cuts before //", head + "1 // 2 # 3\n", names},
      {"# cuts before %", head + "1 % 2 # 3\n", names},
      {"// cuts before %", head + "1 % 2 // 3\n", names},
      {"a word makes the row unusable", head + "1 word\n2 3 4\n", names + "2.0,3.0,4.0\n"},
      {"a bad value past the columns still counts", head + "1 2 3 x\n", names},
      {"comment and blank lines skipped", head + "# 1 2 3\n\n   \n% 1\n// 1\n4 5 6\n", names + "4.0,5.0,6.0\n"},
      {"any white space separates", head + "1\t2\u00A03\n\u20034 5\u3000 6\r\n", names + "1.0,2.0,3.0\n4.0,5.0,6.0\n"},
      {"non-finite values", head + "inf -Infinity NaN\n-nan +INF 1e400\n", names + "inf,-inf,nan\nnan,inf,inf\n"},
      {"malformed numbers", head + "1e 2 3\n. 2 3\n+-1 2 3\n0x1 2 3\n1,5 2 3\nnan(1) 2 3\n", names},
      {"CRLF same as LF", "endheader\r\ntime a\r\n1 2\r\n3 4\r\n", "time,a\n1.0,2.0\n3.0,4.0\n"},
      {"no line feed at the end", head + "1 2 3", names + "1.0,2.0,3.0\n"},
  });
}

TEST(MotToCsv, LongRowsOfGrowingAndShrinkingValues) {
  // One-digit values double in length ("1" -> "1.0,"), exponents in the
  // middle of a row take the full conversion, long zero tails shrink, and
  // runs of separators longer than a value sit between them.
  std::string labels = "time";
  std::string names = "time";
  // Fifty-nine labels after time give 60 columns, matching the 60 values written per row.
  for (int c = 1; c < 60; ++c) {
    labels += " c" + std::to_string(c);
    names += ",c" + std::to_string(c);
  }
  std::string input = "endheader\n" + labels + "\n";
  std::string expected = names + "\n";
  for (const auto& [value, csv] : std::vector<std::pair<std::string, std::string>>{
           {"1", "1.0"}, {"-0", "-0.0"}, {"2e1", "20.0"}, {"-12.50000000000000", "-12.5"}, {"0.000", "0.0"}}) {
    std::string row, csv_row;
    for (int c = 0; c < 60; ++c) {
      // Every seventh column from index 3 holds an exponent form, which needs the full conversion
      // in the middle of a row.
      const bool plain = c % 7 != 3;
      // The separator cycles with the column, so runs longer than a value fall between values at
      // varied places.
      const char* const separators[] = {" ", "\t", " \t\v ", "\f\r\t             "};
      row += (c > 0 ? separators[c % 4] : "") + (plain ? value : std::string("1.5e-2"));
      csv_row += (c > 0 ? "," : "") + (plain ? csv : std::string("0.015"));
    }
    input += row + "\n";
    expected += csv_row + "\n";
  }
  EXPECT_EQ(csv_or_error(mot_to_csv(input)), expected);
}

TEST(MotToCsv, WindowRunsMatchValueByValue) {
  // Rows of random pieces, mostly short decimals with stray zeros and
  // signs, among them pieces the fast paths must refuse or leave to the
  // full conversion, separated by runs of white space of any length, so that
  // values fall across every offset of a window. Fewer and more values than
  // columns, carriage returns and a last line without a line feed included.
  const std::vector<std::string> odd_pieces = {
      "-",  ".",  "-.5", "+1.5", "1-2", "1.2.3", "00.5", "-01",  "0.",   "-0.000", "123456789012345",
      "9007199254740993", "1.00000000000000", "-9.9999999999999", "2e3", "1.5E-2", "inf", "x", "1,5", "\xC3\xA9"};
  // A fixed seed keeps the generated files, and so any failure, reproducible.
  std::mt19937_64 random(11);
  const auto pick = [&](std::uint64_t count) { return static_cast<std::size_t>(random() % count); };
  // Builds up to four integer digits (a lone 0 when there are none), in three of four cases a
  // point with up to eight fraction digits biased towards zero, possibly none so the point trails,
  // and a minus sign one time in three.
  const auto decimal = [&] {
    std::string text = pick(3) == 0 ? "-" : "";
    const std::size_t integer_digits = pick(5);
    text += integer_digits == 0 ? "0" : std::string(1, static_cast<char>('1' + pick(9)));
    for (std::size_t d = 1; d < integer_digits; ++d) text += static_cast<char>('0' + pick(10));
    if (pick(4) > 0) {
      text += '.';
      for (std::size_t d = pick(9); d > 0; --d) text += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
    }
    return text;
  };
  // The 70-space run makes a separator far longer than the values around it.
  const std::vector<std::string> separators = {" ", "\t", "\t\t", "  \t ", "\v\f", std::string(70, ' ')};
  for (int file = 0; file < 40; ++file) {
    const std::size_t columns = 1 + pick(30);
    std::string input = "nColumns=" + std::to_string(columns) + "\nendheader\n";
    for (int line = 0; line < 60; ++line) {
      // One line in four has a random count from zero to 2 * columns + 1 values, so rows both fall
      // short of and overrun nColumns.
      const std::size_t values = pick(4) == 0 ? pick(2 * columns + 2) : columns;
      if (pick(3) == 0) input += separators[pick(separators.size())];
      for (std::size_t v = 0; v < values; ++v) {
        if (v > 0) input += separators[pick(4) == 0 ? pick(separators.size()) : pick(2)];
        input += pick(25) == 0 ? odd_pieces[pick(odd_pieces.size())] : decimal();
      }
      if (pick(10) == 0) input += separators[pick(separators.size())];
      input += pick(10) == 0 ? "\r\n" : "\n";
    }
    // Half the files end with a line that has no line feed.
    if (pick(2) == 0) input += decimal() + " " + decimal();
    // The portable scan gives the reference text; ASSERT stops at the first scan that differs,
    // since later files would add nothing.
    const std::string expected = csv_or_error(mot_to_csv_with(input, motion::RowScan::Portable));
    for (const motion::RowScan scan : available_scans()) {
      SCOPED_TRACE("file " + std::to_string(file) + ", scan " + std::to_string(static_cast<int>(scan)));
      ASSERT_EQ(csv_or_error(mot_to_csv_with(input, scan)), expected);
    }
  }
}

// Values are written without exponents using the fewest digits that read back to the same double:
// 123456789012345678 becomes 123456789012345680.0, 9007199254740993 rounds to the nearest double
// 9007199254740992, a long spelling of 0.1 collapses to 0.1, and underflow gives 0.0.
TEST(MotToCsv, ValuesInShortestPositionalForm) {
  struct Value {
    std::string text;
    std::string csv;
  };
  const std::vector<Value> values = {
      {"2", "2.0"},
      {"0.500", "0.5"},
      {"+.5", "0.5"},
      {"3.", "3.0"},
      {"-0", "-0.0"},
      {"0e5", "0.0"},
      {"1e-7", "0.0000001"},
      {"-2.5E+3", "-2500.0"},
      {"1e23", "100000000000000000000000.0"},
      {"123456789012345678", "123456789012345680.0"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"9007199254740993", "9007199254740992.0"},
      {"1e-400", "0.0"},
      {"5e-324", "0." + std::string(323, '0') + "5"},
      {"1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0') + ".0"},
  };
  std::string input = "endheader\nvalue\n";
  std::string expected = "value\n";
  for (const Value& v : values) {
    input += v.text + "\n";
    expected += v.csv + "\n";
  }
  EXPECT_EQ(csv_or_error(mot_to_csv(input)), expected);
}

// Failures come back as internal errors. Invalid UTF-8 is found anywhere, in comments, ignored
// header lines or after an unusable value, and is reported ahead of a missing column count.
TEST(MotToCsv, Failures) {
  const std::string no_columns = "Internal error: MOT to CSV conversion failed: Could not determine number of columns";
  const std::string not_utf8 = "Internal error: MOT to CSV conversion failed: "
                               "Failed to read MOT data: stream did not contain valid UTF-8";
  const std::vector<Case> cases = {
      {"data section of comments only", "version=1\nendheader\n# none\n\n% none\n", no_columns},
      {"empty file", "", no_columns},
      {"first row not numbers", "endheader\n1 ° 2\n3 4\n", no_columns},
      {"nColumns not a number", "nColumns=three\nendheader\n", no_columns},
      {"invalid byte in the header", "name=\xFF\nendheader\n1\n", not_utf8},
      {"invalid byte in a row", "endheader\ntime\n1\n\xC3\x28\n", not_utf8},
      {"invalid byte after an unusable value", "endheader\ntime\n. \xFF\n", not_utf8},
      {"invalid byte in a comment of the data", "endheader\n1\n# \xF5\x80\x80\x80\n", not_utf8},
      {"invalid first data line", "endheader\n# x\n\xE0\x80\x80\n", not_utf8},
      {"invalid UTF-8 wins over a missing column count", "endheader\n1 ° 2\n# \xFF\n", not_utf8},
      {"invalid byte after an ignored header line", "Coordinates\n\xFE\nendheader\n1\n", not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message(mot_to_csv(c.input)), c.expected);
  }
}

// None returns the bytes unchanged, even invalid UTF-8; TrcToCsv writes missing marker coordinates
// as empty cells and needs at least five header lines.
TEST(ConvertMotionData, DispatchesOnConversion) {
  const std::string raw = "not\xFF a motion file";
  EXPECT_EQ(csv_or_error(convert_motion_data(MotionConversion::None, raw)), raw);
  EXPECT_EQ(csv_or_error(convert_motion_data(MotionConversion::MotToCsv, "nColumns=2\n1 2\n")), "time,col1\n1.0,2.0\n");
  EXPECT_EQ(csv_or_error(convert_motion_data(MotionConversion::TrcToCsv, "a\nb\nc\nF\tT\tM\nx\n1\t0\t5\n")),
            "frame,time,M_X,M_Y,M_Z\n1,0,5,,\n");
  EXPECT_EQ(error_message(convert_motion_data(MotionConversion::TrcToCsv, "a\n")),
            "Internal error: TRC to CSV conversion failed: TRC data too short — expected at least 5 header lines, got 1");
}

}  // namespace
}  // namespace kinovel
