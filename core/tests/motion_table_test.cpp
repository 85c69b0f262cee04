#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "motion/motion_conversion.hpp"
#include "motion/motion_table.hpp"
#include "motion_support.hpp"

namespace kinovel {
namespace {

using motion::MotionFormat;
using motion::MotionKind;
using motion::MotionTable;
using motion::read_motion_table;
using namespace std::string_literals;

std::vector<double> doubles(const ByteBuffer& buffer) {
  std::vector<double> out(buffer.size() / sizeof(double));
  if (!out.empty()) std::memcpy(out.data(), buffer.data(), buffer.size());
  return out;
}

// Bit for bit, so that -0.0 differs from 0.0 and NaN equals NaN.
std::uint64_t bits(double value) {
  if (std::isnan(value)) return 0x7FF8000000000000ULL;
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

void expect_same_values(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(bits(actual[i]), bits(expected[i])) << "value " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

MotionTable read_ok(std::string_view text, MotionFormat format,
                    motion::RowScan scan = motion::best_row_scan()) {
  auto table = motion::read_motion_table_with(text, format, scan);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message());
  return table ? std::move(*table) : MotionTable{};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MotionTable, ReadsMarkerFileWithGapsAndShortRows) {
  const std::string trc = testing::read_motion_fixture("walk.trc");
  const MotionTable table = read_ok(trc, MotionFormat::Trc);
  EXPECT_EQ(table.kind, MotionKind::Markers);
  EXPECT_EQ(table.names, (std::vector<std::string>{"RASI", "LASI", "R Knee"}));
  ASSERT_EQ(table.frames, 5U);
  EXPECT_EQ(table.width, 9U);
  using Field = std::pair<std::string, std::string>;
  EXPECT_EQ(table.metadata, (std::vector<Field>{{"PathFileType", "4\t(X/Y/Z)\twalk.trc"},
                                                {"DataRate", "60.00"},
                                                {"CameraRate", "60.00"},
                                                {"NumFrames", "5"},
                                                {"NumMarkers", "3"},
                                                {"Units", "mm"},
                                                {"OrigDataRate", "60.00"},
                                                {"OrigDataStartFrame", "1"},
                                                {"OrigNumFrames", "5"}}));
  expect_same_values(doubles(table.time), {0.000, 0.017, 0.033, 0.050, 0.067});
  const std::vector<double> values = doubles(table.values);
  // Row 3 lost LASI (empty cells), row 4 ends after RASI (padded).
  expect_same_values(std::vector<double>(values.begin() + 18, values.end()),
                     {1024.690, 979.731, -149.698, kNaN, kNaN, kNaN, 1041.802, 519.676, -159.535,
                      1025.283, 979.590, -149.380, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN,
                      1025.871, 979.452, -149.061, 1022.880, 977.701, 106.457, 1042.701, 519.032, -158.874});
}

// The CSV the converters write reads back as the same table as its source,
// but for MOT rows the converter pads with zeros (none in these files).
TEST(MotionTable, ConvertersCsvReadsBackAsItsSource) {
  struct Case {
    const char* fixture;
    MotionFormat format;
    CoreResult<ByteBuffer> (*convert)(std::string_view);
  };
  for (const Case& c : {Case{"walk.trc", MotionFormat::Trc, &trc_to_csv}, Case{"gait.mot", MotionFormat::Mot, &mot_to_csv}}) {
    SCOPED_TRACE(c.fixture);
    const std::string source = testing::read_motion_fixture(c.fixture);
    const auto csv = c.convert(source);
    ASSERT_TRUE(csv.has_value());
    const MotionTable expected = read_ok(source, c.format);
    const MotionTable actual = read_ok(csv->view(), MotionFormat::Csv);
    EXPECT_EQ(actual.kind, expected.kind);
    EXPECT_EQ(actual.names, expected.names);
    EXPECT_EQ(actual.frames, expected.frames);
    expect_same_values(doubles(actual.time), doubles(expected.time));
    expect_same_values(doubles(actual.values), doubles(expected.values));
  }
}

// Both read a MOT header by the same rules, so the converter's CSV has the
// names and values the reader finds in its source: comments before the
// header, a comment where the header ends without "endheader", labels or
// names from nColumns, comments after values.
TEST(MotionTable, MotAndItsCsvReadAlike) {
  for (const std::string_view mot : {
           "# exported by hand\nnColumns=3\n0 1 2\n0.01 3 4\n",
           "version=1\nnColumns=2\n% angles in degrees\n0 1\n0.01 -2.5\n",
           "% note\nversion=1\nendheader\n\n// c\ntime\tknee\thip\n0\t1\t2\n0.01\t3\t4\n",
           "nRows=2\r\nendheader\r\ntime knee\r\n0 1 % first\r\n0.01 2\r\n",
           "Coordinates\nA title line\nnColumns=2\nendheader\n0 7.25\n0.5 8\n",
       }) {
    SCOPED_TRACE(mot);
    const auto csv = mot_to_csv(mot);
    ASSERT_TRUE(csv.has_value()) << csv.error().message();
    const MotionTable expected = read_ok(mot, MotionFormat::Mot);
    const MotionTable actual = read_ok(csv->view(), MotionFormat::Csv);
    EXPECT_EQ(actual.names, expected.names);
    ASSERT_EQ(actual.frames, 2U);
    ASSERT_EQ(expected.frames, 2U);
    expect_same_values(doubles(actual.time), doubles(expected.time));
    expect_same_values(doubles(actual.values), doubles(expected.values));
  }
}

TEST(MotionTable, ReadsMotHeaderLabelsAndComments) {
  const MotionTable table = read_ok(testing::read_motion_fixture("gait.mot"), MotionFormat::Mot);
  EXPECT_EQ(table.kind, MotionKind::Kinematics);
  EXPECT_EQ(table.names, (std::vector<std::string>{"pelvis_tilt", "pelvis_tx", "hip_flexion_r", "knee_angle_r"}));
  using Field = std::pair<std::string, std::string>;
  EXPECT_EQ(table.metadata,
            (std::vector<Field>{{"version", "1"}, {"nRows", "4"}, {"nColumns", "5"}, {"inDegrees", "yes"}}));
  EXPECT_EQ(table.frames, 4U);
  ASSERT_EQ(table.values.size(), 16 * sizeof(double));
  EXPECT_EQ(bits(doubles(table.values)[4]), bits(-2.49011238));

  // No labels: named from nColumns; comments, a short row (NaN) and a
  // CRLF row.
  const MotionTable unlabelled =
      read_ok("nColumns=3\nendheader\n# note\n0 1.5 2 % trailing\n\n0.1 nan\r\n0.2 -inf 1e3\n", MotionFormat::Mot);
  EXPECT_EQ(unlabelled.names, (std::vector<std::string>{"col1", "col2"}));
  expect_same_values(doubles(unlabelled.time), {0, 0.1, 0.2});
  expect_same_values(doubles(unlabelled.values), {1.5, 2, kNaN, kNaN, -HUGE_VAL, 1000});
}

TEST(MotionTable, NoRowsIsZeroFrames) {
  for (const auto& [text, format] : std::vector<std::pair<std::string, MotionFormat>>{
           {"frame,time,A_X,A_Y,A_Z\n", MotionFormat::Csv},
           {"endheader\ntime\tknee\n", MotionFormat::Mot},
           {"nColumns=3\n", MotionFormat::Mot},
           {"PathFileType\t4\nDataRate\n60\nFrame#\tTime\tA\t\t\n\t\tX1\tY1\tZ1\n\n", MotionFormat::Trc}}) {
    SCOPED_TRACE(text);
    const MotionTable table = read_ok(text, format);
    EXPECT_EQ(table.frames, 0U);
    EXPECT_EQ(table.time.size(), 0U);
  }
}

// Every value is the double strtod gives for its text, whether it takes
// the quick route or not, wherever it lies relative to the text's end, and
// with every scan this machine has.
TEST(MotionTable, ValuesAreCorrectlyRounded) {
  std::mt19937_64 random(11);
  const char* const forms[] = {"%.*f", "%.*e", "%.*g"};
  std::vector<std::string> texts = {"0",     "-0",   "-0.0",      ".5",        "5.",          "-.25",     "007.50",
                                    "1e308", "4.9e-324", "1e-400", "9999999.9999999", "12345678.5", "0.123456789",
                                    "NaN",   "-inf", "Infinity", "+3.25", "1.7976931348623157e308"};
  for (int i = 0; i < 4000; ++i) {
    char text[64];
    const double magnitude = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 60) - 80);
    std::snprintf(text, sizeof text, forms[random() % 3], static_cast<int>(random() % 17),
                  random() % 2 ? magnitude : -magnitude);
    texts.emplace_back(text);
  }
  for (const MotionFormat format : {MotionFormat::Csv, MotionFormat::Mot}) {
    const char separator = format == MotionFormat::Csv ? ',' : '\t';
    std::string text = format == MotionFormat::Csv ? "time,v\n" : "endheader\ntime\tv\n";
    std::vector<double> expected;
    for (const std::string& value : texts) {
      text += "0" + std::string(1, separator) + value + "\n";
      expected.push_back(std::strtod(value.c_str(), nullptr));
    }
    text.pop_back();  // the last value ends the text
    for (const motion::RowScan scan : testing::available_scans()) {
      SCOPED_TRACE(static_cast<int>(scan));
      expect_same_values(doubles(read_ok(text, format, scan).values), expected);
    }
  }

  // Wide rows: runs of values cross windows at every offset; MOT rows are
  // separated by runs of blanks of any length.
  constexpr std::size_t kWidth = 50;
  for (const MotionFormat format : {MotionFormat::Csv, MotionFormat::Mot}) {
    std::string text = format == MotionFormat::Csv ? "time" : "endheader\ntime";
    for (std::size_t i = 0; i < kWidth; ++i) text += format == MotionFormat::Csv ? ",v" : " v";
    text += '\n';
    std::vector<double> expected;
    for (std::size_t i = 0; i + kWidth <= texts.size(); i += kWidth) {
      text += "0";
      for (std::size_t j = i; j < i + kWidth; ++j) {
        text += format == MotionFormat::Csv ? std::string(",") : std::string(1 + random() % 3, " \t"[random() % 2]);
        text += texts[j];
        expected.push_back(std::strtod(texts[j].c_str(), nullptr));
      }
      text += format == MotionFormat::Csv ? "\n" : " \r\n";
    }
    for (const motion::RowScan scan : testing::available_scans()) {
      SCOPED_TRACE(static_cast<int>(scan));
      expect_same_values(doubles(read_ok(text, format, scan).values), expected);
    }
  }
}

// Rows of the common kind are read whole without looking for their line's
// end first; every other kind of row among them, and an error after many
// of them, must come out as the portable row-by-row reading has it.
TEST(MotionTable, IrregularRowsAmongPlainOnesReadAsRowByRow) {
  const std::vector<std::string> irregular = {
      "9,0.5,1,,3,4,5,6\n",                // a lost marker
      "9,0.5,1,2,3,4,5,6\r\n",            // CRLF
      "9,0.5,1,2,3,4,5,6,\n",              // a trailing separator
      "9,0.5,1,2,3\n",                     // short
      "\n",                                // blank
      "9,0.5,1,2e3,3,4,5,NaN\n",           // other spellings
      "9,0.5,1,2,3,4,5,12345678.25\n",     // a long value last
      "9,0.5,1,2,3,4,5,6 \n",              // a blank after the last
      "9,0.5,1,2,3,4,5,6\r\r\n",         // two before the feed
  };
  std::mt19937_64 random(5);
  std::string text = "frame,time,A_X,A_Y,A_Z,B_X,B_Y,B_Z\n";
  // Never two irregular rows in a row: each is then tried as a plain one.
  bool after_irregular = false;
  for (int row = 0; row < 3000; ++row) {
    after_irregular = !after_irregular && random() % 3 == 0;
    if (after_irregular) {
      text += irregular[random() % irregular.size()];
      continue;
    }
    text += std::to_string(row) + "," + std::to_string(row * 0.01);
    for (int k = 0; k < 6; ++k) text += "," + std::to_string(static_cast<int>(random() % 4000) - 2000) + ".25";
    text += "\n";
  }
  const MotionTable expected = read_ok(text, MotionFormat::Csv, motion::RowScan::Portable);
  ASSERT_GT(expected.frames, 2000U);
  for (const motion::RowScan scan : testing::available_scans()) {
    SCOPED_TRACE(static_cast<int>(scan));
    const MotionTable table = read_ok(text, MotionFormat::Csv, scan);
    EXPECT_EQ(table.frames, expected.frames);
    expect_same_values(doubles(table.time), doubles(expected.time));
    expect_same_values(doubles(table.values), doubles(expected.values));
  }

  // An error after them names the same line.
  for (const char* const bad_row : {"1,0.5,1,2,3,4,5,6,7\n", "1,0.5,1,2,3,4,5,6,x\n"}) {
    // Plain rows after it, so that it is not too near the end for the runs.
    std::string bad = text + "1,0.5,1,2,3,4,5,6\n" + bad_row;
    const std::size_t bad_line = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), '\n'));
    for (int row = 0; row < 10; ++row) bad += "1,0.5,1,2,3,4,5,6\n";
    for (const motion::RowScan scan : testing::available_scans()) {
      SCOPED_TRACE(bad_row);
      const auto refused = motion::read_motion_table_with(bad, MotionFormat::Csv, scan);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().text(), "line " + std::to_string(bad_line) + ": more values than the header's 6");
    }
  }
}

TEST(MotionTable, BadTextNamesItsLine) {
  struct Case {
    const char* name;
    std::string text;
    MotionFormat format;
    const char* message;
  };
  const std::string trc_header = "PathFileType\t4\nDataRate\n60\nFrame#\tTime\tA\t\t\n\t\tX1\tY1\tZ1\n";
  const Case cases[] = {
      {"cut exponent", "time,a\n0,1\n1,1.5e\n", MotionFormat::Csv, "line 3: '1.5e' is not a number"},
      {"lone minus", "time,a\n0,-\n", MotionFormat::Csv, "line 2: '-' is not a number"},
      {"letters", "endheader\ntime a b\n0 1 2x\n", MotionFormat::Mot, "line 3: '2x' is not a number"},
      {"hexadecimal", "time,a\n0,0x10\n", MotionFormat::Csv, "line 2: '0x10' is not a number"},
      {"too many values", "time,a\n0,1,2\n", MotionFormat::Csv, "line 2: more values than the header's 1"},
      {"too many MOT values", "endheader\ntime a\n0 1 2\n", MotionFormat::Mot,
       "line 3: more values than the header's 2 columns"},
      {"no frame number", trc_header + "\t0.1\t1\t2\t3\n", MotionFormat::Trc, "line 6: the row has no frame number"},
      {"no time", trc_header + "7\n", MotionFormat::Trc, "line 6: the row ends before its time"},
      {"short TRC header", "PathFileType\t4\nDataRate\n", MotionFormat::Trc, "line 3: the text ends inside the header"},
      {"bad UTF-8 name", "PathFileType\t4\nDataRate\n60\nFrame#\tTime\tA\xff\n", MotionFormat::Trc,
       "line 4: the header is not valid UTF-8"},
      {"bad UTF-8 label", "endheader\ntime\tkn\xc3\n", MotionFormat::Mot, "line 2: the header is not valid UTF-8"},
      {"marker CSV header", "frame,time,A_X,B_Y,A_Z\n", MotionFormat::Csv,
       "line 1: a marker CSV header has NAME_X, NAME_Y and NAME_Z columns"},
      {"empty CSV", "", MotionFormat::Csv, "line 1: no header"},
      {"blank CSV header", "\r\n0,1\n", MotionFormat::Csv, "line 1: no header"},
      {"empty MOT", "", MotionFormat::Mot, "line 1: no header"},
      {"blank and comment MOT", "\n  \n# note\n", MotionFormat::Mot, "line 1: no header"},
      {"empty TRC", "", MotionFormat::Trc, "line 1: the text ends inside the header"},
      // NUL bytes wherever they are: a header, labels, a row, a comment, a cell past the header's.
      {"NUL MOT header", "nColumns=2\nname=a\0b\nendheader\n"s, MotionFormat::Mot, "line 2: a NUL byte"},
      {"NUL MOT labels", "endheader\n" + std::string(5000, '\0') + "\n", MotionFormat::Mot, "line 2: a NUL byte"},
      {"NUL MOT row", "endheader\ntime a\n0 1\n0.1 \0\n"s, MotionFormat::Mot, "line 4: a NUL byte"},
      {"NUL MOT comment line", "endheader\ntime a\n0 1\n# \0\n"s, MotionFormat::Mot, "line 4: a NUL byte"},
      {"NUL MOT trailing comment", "endheader\ntime a\n0 1 % \0\n"s, MotionFormat::Mot, "line 3: a NUL byte"},
      {"NUL CSV blank line", "time,a\n0,1\n\0\n"s, MotionFormat::Csv, "line 3: a NUL byte"},
      {"NUL CSV extra cell", "time,a\n0,1,\0\n"s, MotionFormat::Csv, "line 2: a NUL byte"},
      {"NUL CSV header", "time,a\0\n"s, MotionFormat::Csv, "line 1: a NUL byte"},
      {"NUL TRC axes", "PathFileType\t4\nDataRate\n60\nFrame#\tTime\tA\n\0\n"s, MotionFormat::Trc,
       "line 5: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = read_motion_table(c.text, c.format);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(table.error().text().substr(0, std::strlen(c.message)), c.message) << table.error().text();
  }
}

// A wide header over many short rows would pad them into far more memory
// than the text holds: refused, where a long text of full rows is read.
TEST(MotionTable, PaddingIsBoundedByTheText) {
  std::string header = "time";
  for (int i = 0; i < 100000; ++i) header += ",c" + std::to_string(i);
  std::string wide = header + "\n";
  for (int i = 0; i < 200; ++i) wide += std::to_string(i) + "\n";
  const auto refused = read_motion_table(wide, MotionFormat::Csv);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("too many rows padded to the header's 100000 values"), std::string::npos)
      << refused.error().text();

  std::string full = "time,a,b\n";
  for (int i = 0; i < 300000; ++i) full += "0.5,1,2\n";
  EXPECT_EQ(read_ok(full, MotionFormat::Csv).frames, 300000U);
}

TEST(MotionTable, DetectsFormat) {
  const auto detected = [](std::string_view text, bool whole = true) -> std::optional<MotionFormat> {
    const auto detection = motion::detect_motion_format(text, whole);
    EXPECT_TRUE(detection && detection->decided) << (detection ? "undecided" : detection.error().text());
    return detection ? detection->format : std::nullopt;
  };
  EXPECT_EQ(detected(testing::read_motion_fixture("walk.trc")), MotionFormat::Trc);
  EXPECT_EQ(detected(testing::read_motion_fixture("gait.mot")), MotionFormat::Mot);
  EXPECT_EQ(detected(testing::read_motion_fixture("gait.csv")), MotionFormat::Csv);
  EXPECT_EQ(detected(testing::read_motion_fixture("walk.csv")), MotionFormat::Csv);
  EXPECT_EQ(detected("1 2 3\n4 5 6\n"), std::nullopt);
  EXPECT_EQ(detected(""), std::nullopt);

  // From a file's start: a line it cuts is not judged ("time" could go on
  // as "timestamp"), the first MiB decides.
  EXPECT_EQ(detected("time,a\n0,1", false), MotionFormat::Csv);
  EXPECT_EQ(detected("version=1\nendheader\n", false), MotionFormat::Mot);
  for (const std::string_view start : {"time", "version=1\nnColumns=3\nendhea", ""}) {
    const auto detection = motion::detect_motion_format(start, false);
    ASSERT_TRUE(detection.has_value());
    EXPECT_FALSE(detection->decided) << start;
  }
  EXPECT_EQ(detected(std::string(std::size_t{3} << 20, 'a'), false), std::nullopt);

  // A NUL byte among the lines looked at, cut or not, names its line.
  for (const auto& [start, whole] : std::vector<std::pair<std::string, bool>>{
           {"a\nb\0\nendheader\n"s, true}, {"a\nb\0"s, false},
           {"a\n" + std::string(std::size_t{2} << 20, '\0'), false}}) {
    const auto detection = motion::detect_motion_format(start, whole);
    ASSERT_FALSE(detection.has_value());
    EXPECT_EQ(detection.error().text(), "line 2: a NUL byte: this is not a motion text");
  }
  EXPECT_EQ(motion::refuse_nul_bytes("a\r\nb\n\0"s)->text(),
            "line 3: a NUL byte: this is not a motion text");
  EXPECT_FALSE(motion::refuse_nul_bytes("a\nb\n").has_value());
}

}  // namespace
}  // namespace kinovel
