/*
 * Checks trc_to_csv, which turns TRC text (five header lines, marker names on the fourth, then
 * tab-separated rows) into CSV with a `frame,time` header and X, Y and Z columns for each marker.
 * The trc helper builds the five header lines around the marker line and rows that each case
 * supplies. Most tests are tables run under SCOPED_TRACE, so a failing case is reported by name.
 * The bulk tests run every scan from available_scans through trc_to_csv_with and compare its
 * output to RowScan::Portable, which serves as the row-by-row reference. Failures are compared by
 * their full error text through error_message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "motion/motion_conversion.hpp"
#include "motion/plain_trc_rows.hpp"
#include "motion_support.hpp"

namespace kinovel {
namespace {

using testing::csv_or_error;
using testing::available_scans;
using testing::error_message;

// A TRC file whose fourth line is `marker_line`, followed by `rows`.
std::string trc(const std::string& marker_line, const std::string& rows) {
  // The third line always says 2 markers, yet expected headers follow marker_line (seven markers
  // further down), so the tests rely on the converter counting markers from the fourth line rather
  // than from NumMarkers.
  return "PathFileType\t4\t(X/Y/Z)\ttest.trc\n"
         "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\n"
         "100.00\t100.00\t2\t2\tmm\n" +
         marker_line + "\n\t\tX1\tY1\tZ1\tX2\tY2\tZ2\n" + rows;
}

// Each name is followed by two empty cells, as a TRC marker spans its X, Y and Z columns; the
// converter must drop those empty cells rather than emit unnamed markers.
const std::string kTwoMarkers = "Frame#\tTime\tHip\t\t\tKnee\t\t\t";
// With two markers every data row becomes 2 + 3 * 2 = 8 CSV cells.
const std::string kTwoMarkerHeader = "frame,time,Hip_X,Hip_Y,Hip_Z,Knee_X,Knee_Y,Knee_Z\n";

TEST(TrcToCsv, ConvertsRecordedFile) {
  // Windows line ends, a blank line before the data, trailing tabs, an
  // occluded marker written as empty cells, a short last row without a line
  // feed, and a marker name with a space.
  EXPECT_EQ(csv_or_error(trc_to_csv(testing::read_motion_fixture("walk.trc"))),
            testing::read_motion_fixture("walk.csv"));
}

TEST(TrcToCsv, MarkerNamesFromFourthLine) {
  struct Case {
    const char* name;
    std::string marker_line;
    std::string header;
  };
  // The second case shows the first two cells are dropped by position, not by matching the words
  // Frame# and Time.
  const std::vector<Case> cases = {
      {"empty cells between markers dropped", "Frame#\tTime\tHip\t\t\tKnee",
       "frame,time,Hip_X,Hip_Y,Hip_Z,Knee_X,Knee_Y,Knee_Z\n"},
      {"first two cells never markers", "Hip\tKnee\tAnkle", "frame,time,Ankle_X,Ankle_Y,Ankle_Z\n"},
      {"names trimmed of any white space", "Frame#\tTime\t Hip \t\u3000\t\u00A0Knee\u2003",
       "frame,time,Hip_X,Hip_Y,Hip_Z,Knee_X,Knee_Y,Knee_Z\n"},
      {"spaces inside a name kept", "Frame#\tTime\tLeft Hip", "frame,time,Left Hip_X,Left Hip_Y,Left Hip_Z\n"},
      {"non-ASCII names", "Frame#\tTime\tHüfte", "frame,time,Hüfte_X,Hüfte_Y,Hüfte_Z\n"},
      {"no markers", "Frame#\tTime", "frame,time\n"},
      {"blank marker line", "", "frame,time\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are empty, so the output is the header line alone.
    EXPECT_EQ(csv_or_error(trc_to_csv(trc(c.marker_line, ""))), c.header);
  }
}

// Each row is padded or cut to eight cells, e.g. `1\t0.01\t1.5\t2.5` gains four empty cells; a
// line is kept only if its first cell reads as a float.
TEST(TrcToCsv, DataRows) {
  struct Case {
    const char* name;
    std::string rows;
    std::string expected_rows;
  };
  // Exactly eight cells, so with a trailing tab it shows the last empty cell is dropped rather
  // than counted.
  const std::string long_row = "12\t0.11\t1.000001\t2.000002\t3.000003\t4.000004\t5.000005\t6.000006";
  const std::vector<Case> cases = {
      {"values copied as text", "1\t0.500\t1.50\t-2.0e3\t3\t4\t5\t6\n",
       "1,0.500,1.50,-2.0e3,3,4,5,6\n"},
      {"missing cells become empty", "1\t0.01\t1.5\t2.5\n", "1,0.01,1.5,2.5,,,,\n"},
      {"only frame and time", "1\t0.01\n", "1,0.01,,,,,,\n"},
      {"cells past the markers ignored", "1\t0.01\t1\t2\t3\t4\t5\t6\t7\t8\n", "1,0.01,1,2,3,4,5,6\n"},
      {"commas in cells are not cell breaks", "1\t0.01,5\t1\t2\t3\t4\t5\t6\t7\n", "1,0.01,5,1,2,3,4,5,6\n"},
      {"trailing tab ignored", long_row + "\t\n", "12,0.11,1.000001,2.000002,3.000003,4.000004,5.000005,6.000006\n"},
      {"cells trimmed", " 1 \t 0.01\t 1.5 \t\u00A02.5\u3000\t\t\t\t\n", "1,0.01,1.5,2.5,,,,\n"},
      {"white space inside a cell kept", "1\t0.01\t1.5\t2 .5\t3\t4\t5\t6\n", "1,0.01,1.5,2 .5,3,4,5,6\n"},
      {"non-ASCII text copied", "1\t0.01\tnull\t—\t\t\t\t\n", "1,0.01,null,—,,,,\n"},
      {"second cell may be anything", "1\ttime\n", "1,time,,,,,,\n"},
      {"repeated header line skipped", "Frame#\tTime\tHip\n1\t0.01\n", "1,0.01,,,,,,\n"},
      {"blank and white-space lines skipped", "\n \t \n\u00A0\n1\t0.01\n", "1,0.01,,,,,,\n"},
      {"line without tab skipped", "1 0.01 1.5\n2\t0.02\n", "2,0.02,,,,,,\n"},
      {"empty first cell skipped", "\t0.01\t1\n", ""},
      {"frame in any float form",
       "+1\t0\n-2.5\t0\n.5\t0\n3.\t0\n1e3\t0\n1E-3\t0\ninf\t0\n-Infinity\t0\nNaN\t0\n",
       "+1,0,,,,,,\n-2.5,0,,,,,,\n.5,0,,,,,,\n3.,0,,,,,,\n1e3,0,,,,,,\n1E-3,0,,,,,,\n"
       "inf,0,,,,,,\n-Infinity,0,,,,,,\nNaN,0,,,,,,\n"},
      {"frame not a float skipped",
       "1e\t0\n0x10\t0\n1,5\t0\n--1\t0\n.\t0\nnan(1)\t0\ninfin\t0\n1 2\t0\n",
       ""},
      {"carriage return inside a line", "1\t0.01\r\t1.5\n", "1,0.01,1.5,,,,,\n"},
      {"CRLF and a last line without line feed", "1\t0.01\t1\r\n2\t0.02\t2", "1,0.01,1,,,,,\n2,0.02,2,,,,,\n"},
      {"long plain row then one needing trimming", long_row + "\n" + long_row + " \n",
       "12,0.11,1.000001,2.000002,3.000003,4.000004,5.000005,6.000006\n"
       "12,0.11,1.000001,2.000002,3.000003,4.000004,5.000005,6.000006\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_or_error(trc_to_csv(trc(kTwoMarkers, c.rows))), kTwoMarkerHeader + c.expected_rows);
  }
}

TEST(TrcToCsv, ManyMarkersAndCellCounts) {
  // Rows longer than a few machine words, with every cell count from none to
  // beyond the marker columns, each padded or cut to exactly 2 + 3 * 7 cells.
  std::string marker_line = "Frame#\tTime";
  // Seven markers give 21 value columns and 23 cells per CSV row.
  for (int m = 0; m < 7; ++m) marker_line += "\tM" + std::to_string(m) + "\t\t";
  std::string rows;
  std::string expected;
  // Row `cells` has that many value cells after frame and time, so counts 22 to 30 go past the 21
  // columns.
  for (int cells = 0; cells <= 30; ++cells) {
    std::string row = std::to_string(cells) + "\t0.25";
    std::string csv = std::to_string(cells) + ",0.25";
    // The expected CSV always has 21 value columns, left empty where the row stops early.
    for (int k = 0; k < 21; ++k) {
      if (k < cells) row += "\t" + std::to_string(100 + k);
      csv += "," + (k < cells ? std::to_string(100 + k) : std::string());
    }
    // Cells past the 21st reach only the input; the expected CSV leaves them out.
    for (int k = 21; k < cells; ++k) row += "\t" + std::to_string(100 + k);
    rows += row + "\n";
    expected += csv + "\n";
  }
  const auto result = trc_to_csv(trc(marker_line, rows));
  ASSERT_TRUE(result) << result.error().message();
  const std::string_view csv = result->view();
  // Skips the header by cutting at the first line feed, so only the rows are compared.
  EXPECT_EQ(csv.substr(csv.find('\n') + 1), expected);
}

TEST(TrcToCsv, BulkRowsMatchRowByRow) {
  // Rows of several blocks in which each irregularity is moved across every
  // offset within a block by a time cell of growing length; the bulk scans
  // must give the same CSV (or error) as the row-by-row converter.
  std::string marker_line = "Frame#\tTime";
  // Twelve markers give 36 columns, matching the 36 value cells built next.
  for (int m = 0; m < 12; ++m) marker_line += "\tM" + std::to_string(m) + "\t\t";
  std::string cells;
  // Values such as -1000.125 and -1007.125, all negative with a fixed fraction.
  for (int k = 0; k < 36; ++k) cells += "\t" + std::to_string(-1000 - 7 * k) + ".125";
  const std::vector<std::string> irregular_rows = {
      "7\t0.1" + cells + "\r",                      // CRLF
      "7\t0.1" + cells + "\t",                      // trailing tab
      "7\t0.1" + cells + "\t\r",                    // both
      "7\t0.1" + cells + "\t\t",                    // two extra cells
      "7\t0.1" + cells + "\t9",                     // extra value
      "7\t0.1" + cells.substr(0, cells.size() / 2),  // missing cells
      "7\t0.1" + cells + " ",                       // needs trimming
      "7\t0.1\r" + cells,                           // carriage return inside
      "7\t0.1" + cells + "\t\xC3\xA9",               // non-ASCII cell
      "",                                           // blank
      "\t0.1" + cells,                              // no frame
      "7.5\t0.1" + cells,                           // frame in float form
      "x\t0.1" + cells,                             // not a frame
      "7\t0.1" + cells.substr(0, 40),                // short
  };
  for (const motion::RowScan scan : available_scans()) {
    for (std::size_t padding = 0; padding <= 64; ++padding) {
      // Each extra digit in the time cell moves everything after it by one byte, shifting each
      // irregular row to a new offset.
      const std::string time = "0." + std::string(padding, '5');
      std::string rows;
      for (int frame = 1; frame <= 3; ++frame) rows += std::to_string(frame) + "\t" + time + cells + "\n";
      for (const std::string& irregular : irregular_rows) {
        // A regular row follows each irregular one so a scan must recover its place after it.
        rows += irregular + "\n" + "8\t" + time + cells + "\n";
      }
      // The same rows end three ways: with a line feed, without one, and with a broken byte
      // sequence that must yield the same error.
      const std::vector<std::string> inputs = {
          trc(marker_line, rows),
          trc(marker_line, rows + "9\t" + time + cells),              // last line without feed
          trc(marker_line, rows + "9\t" + time + "\xE2\x82" + cells + "\n"),  // invalid UTF-8
      };
      for (const std::string& input : inputs) {
        SCOPED_TRACE("scan " + std::to_string(static_cast<int>(scan)) + ", padding " + std::to_string(padding));
        // csv_or_error compares either the CSV or the error text, and ASSERT stops at the first
        // differing scan and padding.
        ASSERT_EQ(csv_or_error(trc_to_csv_with(input, scan)),
                  csv_or_error(trc_to_csv_with(input, motion::RowScan::Portable)));
      }
    }
  }
}

TEST(TrcToCsv, BulkRowsAreLinesWithCommas) {
  std::string marker_line = "Frame#\tTime";
  // Twenty markers make 60 value columns, matching the 60 cells of each row, so no row is padded
  // or cut.
  for (int m = 0; m < 20; ++m) marker_line += "\tM" + std::to_string(m) + "\t\t";
  std::string rows;
  for (int frame = 1; frame <= 500; ++frame) {
    // std::to_string of a double prints six decimals, e.g. 0.010000, copied unchanged as text.
    rows += std::to_string(frame) + "\t" + std::to_string(frame * 0.01);
    for (int k = 0; k < 60; ++k) rows += "\t" + std::to_string(frame * 1000 + k) + ".5";
    rows += "\n";
  }
  std::string expected_rows = rows;
  // Because every row is regular, the expected CSV is the input with tabs turned into commas.
  std::replace(expected_rows.begin(), expected_rows.end(), '\t', ',');
  for (const motion::RowScan scan : available_scans()) {
    SCOPED_TRACE(static_cast<int>(scan));
    const auto result = trc_to_csv_with(trc(marker_line, rows), scan);
    ASSERT_TRUE(result) << result.error().message();
    const std::string_view csv = result->view();
    EXPECT_EQ(csv.substr(csv.find('\n') + 1), expected_rows);
  }
}

TEST(TrcToCsv, FiveLinesGiveOnlyTheHeader) {
  EXPECT_EQ(csv_or_error(trc_to_csv(trc(kTwoMarkers, ""))), kTwoMarkerHeader);
  // The fifth line may lack its line feed.
  EXPECT_EQ(csv_or_error(trc_to_csv("a\nb\nc\nF\tT\tHip\nX")), "frame,time,Hip_X,Hip_Y,Hip_Z\n");
}

// The number after "got" counts lines seen, so four lines ending in a line feed still report 4.
TEST(TrcToCsv, Failures) {
  const std::string too_short = "Internal error: TRC to CSV conversion failed: "
                                "TRC data too short — expected at least 5 header lines, got ";
  const std::string not_utf8 = "Internal error: TRC to CSV conversion failed: "
                               "Failed to read TRC data: stream did not contain valid UTF-8";
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  // Invalid UTF-8 anywhere, even in a line that would be skipped, fails the whole input, and it is
  // reported ahead of the too-short error.
  const std::vector<Case> cases = {
      {"empty", "", too_short + "0"},
      {"one line", "PathFileType\t4", too_short + "1"},
      {"four lines", "a\nb\nc\nd\n", too_short + "4"},
      {"four lines, CRLF", "a\r\nb\r\nc\r\nd\r\n", too_short + "4"},
      {"invalid byte in a header line", "a\nb\n\xFF\nd\ne\n", not_utf8},
      {"invalid UTF-8 wins over too short", "a\n\xC3\n", not_utf8},
      {"invalid byte in the last row", trc(kTwoMarkers, "1\t0.01\n2\t0.02\t\xE2\x82\n"), not_utf8},
      {"overlong encoding", trc(kTwoMarkers, "1\t0.01\t\xC0\xAF\n"), not_utf8},
      {"surrogate", trc(kTwoMarkers, "1\t0.01\t\xED\xA0\x80\n"), not_utf8},
      {"invalid byte in a skipped line", trc(kTwoMarkers, "# \x80\n"), not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message(trc_to_csv(c.input)), c.message);
  }
}

}  // namespace
}  // namespace kinovel
