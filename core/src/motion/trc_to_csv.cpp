// TRC marker files: five header lines (line 4 names the markers, each
// followed by two empty cells for its Y and Z columns), then one
// tab-separated row per frame: frame number, time, X/Y/Z per marker.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "motion/float_text.hpp"
#include "motion/line_cursor.hpp"
#include "motion/motion_conversion.hpp"
#include "motion/output_buffer.hpp"
#include "motion/plain_trc_rows.hpp"
#include "motion/unicode_text.hpp"
#include "motion/utf8.hpp"

namespace kinovel {

namespace {

using motion::LineCursor;
using motion::OutputBuffer;

constexpr std::size_t kHeaderLines = 5;
constexpr std::size_t kMarkerLine = 3;  // zero-based: the fourth line
// Input handed to one bulk pass: the output is grown in steps of this size,
// so it is touched just before it is written.
constexpr std::size_t kBulkSpan = std::size_t{1} << 18;

CoreError conversion_failure(std::string inner) {
  return CoreError::internal("TRC to CSV conversion failed: " + std::move(inner));
}

CoreError read_failure() {
  return conversion_failure("Failed to read TRC data: stream did not contain valid UTF-8");
}

// Cells 3 and on of the marker line, trimmed, without the empty ones.
std::vector<std::string_view> marker_names(std::string_view line) {
  std::vector<std::string_view> names;
  std::size_t index = 0;
  for (std::size_t start = 0;; ++index) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view cell =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (index >= 2) {
      const std::string_view name = motion::trim(cell);
      if (!name.empty()) names.push_back(name);
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return names;
}

void write_header(OutputBuffer& out, const std::vector<std::string_view>& markers) {
  out.append("frame,time");
  for (const std::string_view marker : markers) {
    for (const char* axis : {"_X", "_Y", "_Z"}) {
      out.append(',');
      out.append(marker);
      out.append(axis);
    }
  }
  out.append('\n');
}

// Result of copying a row with its tabs turned into commas.
struct CopiedRow {
  std::size_t tabs;
  // No byte that could need trimming or UTF-8 decoding: nothing outside
  // printable ASCII except the tab separators.
  bool plain;
};

// Copies `length` bytes from src to dst, writing each tab as a comma, eight
// bytes at a time. Byte masks below hold 0x80 in each selected byte.
CopiedRow copy_tabs_as_commas(const char* src, std::size_t length, char* dst) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t unusual = 0;
  std::size_t tabs = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    // Bytes below 0x21 (controls and space); bytes >= 0x80 are left out
    // here and caught by the high bit.
    const std::uint64_t below_bang = ~(((word & kLow7) + 0x5F * kOnes) | word) & kHigh;
    const std::uint64_t not_tab = word ^ (0x09 * kOnes);
    const std::uint64_t tab = ~(((not_tab & kLow7) + kLow7) | not_tab) & kHigh;
    unusual |= (word & kHigh) | (below_bang & ~tab);
    const std::uint64_t tab_ones = tab >> 7;
    tabs += (tab_ones * kOnes) >> 56;
    const std::uint64_t converted = word + tab_ones * (',' - '\t');
    std::memcpy(dst + i, &converted, 8);
  }
  for (; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (byte == '\t') {
      ++tabs;
      dst[i] = ',';
      continue;
    }
    if (byte <= ' ' || byte >= 0x80) unusual = 1;
    dst[i] = static_cast<char>(byte);
  }
  return {tabs, unusual == 0};
}

class TrcRowWriter {
 public:
  TrcRowWriter(OutputBuffer& out, std::size_t marker_count)
      : out_(out), field_count_(2 + 3 * marker_count) {}

  // Writes the CSV row for one data line, or nothing when the line is not a
  // frame. Returns false when the line is not valid UTF-8.
  bool write(std::string_view line) {
    if (write_plain(line)) return true;
    return write_general(line);
  }

 private:
  static bool is_frame_number(std::string_view text) {
    double ignored;
    return motion::parse_float(text, ignored);
  }

  // The common case: an ASCII line with no spaces, whose cells need no
  // trimming. Its CSV row is the line itself with commas for tabs, cut
  // after the last wanted cell or padded with empty cells. Returns false
  // when the line needs the general path.
  bool write_plain(std::string_view line) {
    const std::size_t separators = field_count_ - 1;
    out_.make_room(line.size() + separators + 1);
    char* const row = out_.end();
    const CopiedRow copied = copy_tabs_as_commas(line.data(), line.size(), row);
    if (!copied.plain) return false;

    const std::size_t first_tab = line.find('\t');
    if (first_tab == std::string_view::npos || !is_frame_number(line.substr(0, first_tab))) {
      return true;  // fewer than two cells, or not a frame: skipped
    }
    char* end = row + line.size();
    if (copied.tabs < separators) {
      const std::size_t missing = separators - copied.tabs;
      std::memset(end, ',', missing);
      end += missing;
    } else if (copied.tabs > separators) {
      end = row + cut_after_cells(line, copied.tabs);
    }
    *end++ = '\n';
    out_.commit_to(end);
    return true;
  }

  // Length of the first field_count_ cells of a line that has more. The
  // tabs are looked up in the line itself: the converted row may also hold
  // commas that were in the cells.
  std::size_t cut_after_cells(std::string_view line, std::size_t tabs) const {
    // Many writers end every row with a tab: one empty extra cell.
    if (tabs == field_count_ && line.back() == '\t') return line.size() - 1;
    std::size_t position = 0;
    for (std::size_t seen = 0;; ++position) {
      position = line.find('\t', position);
      if (++seen == field_count_) return position;
    }
  }

  bool write_general(std::string_view line) {
    if (!motion::is_valid_utf8(line)) return false;
    if (motion::trim(line).empty()) return true;
    const std::size_t first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) return true;
    if (!is_frame_number(motion::trim(line.substr(0, first_tab)))) return true;

    out_.make_room(line.size() + field_count_);
    char* out = out_.end();
    std::string_view rest = line;
    bool cells_left = true;
    for (std::size_t i = 0; i < field_count_; ++i) {
      if (i > 0) *out++ = ',';
      if (!cells_left) continue;
      const std::size_t tab = rest.find('\t');
      std::string_view cell = rest;
      if (tab == std::string_view::npos) {
        cells_left = false;
      } else {
        cell = rest.substr(0, tab);
        rest.remove_prefix(tab + 1);
      }
      cell = motion::trim(cell);
      std::memcpy(out, cell.data(), cell.size());
      out += cell.size();
    }
    *out++ = '\n';
    out_.commit_to(out);
    return true;
  }

  OutputBuffer& out_;
  std::size_t field_count_;
};

}  // namespace

CoreResult<ByteBuffer> trc_to_csv_with(std::string_view bytes, motion::RowScan scan) {
  LineCursor lines(bytes);
  std::string_view header[kHeaderLines];
  std::size_t header_count = 0;
  for (std::string_view line; header_count < kHeaderLines && lines.next(line);) {
    if (!motion::is_valid_utf8(line)) return unexpected(read_failure());
    header[header_count++] = line;
  }
  if (header_count < kHeaderLines) {
    return unexpected(conversion_failure("TRC data too short — expected at least 5 header lines, got " +
                                         std::to_string(header_count)));
  }

  const std::vector<std::string_view> markers = marker_names(header[kMarkerLine]);
  OutputBuffer out(bytes.size() + 16 * markers.size() + 64 + motion::kPlainRowsOutputMargin);
  write_header(out, markers);
  TrcRowWriter rows(out, markers.size());
  const std::size_t separators = 1 + 3 * markers.size();
  const char* const end = bytes.data() + bytes.size();
  for (;;) {
    // Runs of plain rows in bulk; the row writer takes each line the bulk
    // pass stops at, and the lines too short for a block at the end.
    if (scan != motion::RowScan::Portable) {
      const char* const begin = bytes.data() + lines.offset();
      const std::size_t span = std::min(static_cast<std::size_t>(end - begin), kBulkSpan);
      out.make_room(span + motion::kPlainRowsOutputMargin);
      const motion::PlainRowsProgress progress =
          motion::convert_plain_rows(scan, begin, begin + span, end, out.end(), separators);
      out.commit_to(progress.written);
      lines = LineCursor(bytes, static_cast<std::size_t>(progress.read - bytes.data()));
      if (progress.read != begin && !progress.stopped_at_row) continue;
    }
    std::string_view line;
    if (!lines.next(line)) break;
    if (!rows.write(line)) return unexpected(read_failure());
  }
  return std::move(out).take();
}

CoreResult<ByteBuffer> trc_to_csv(std::string_view bytes) {
  return trc_to_csv_with(bytes, motion::best_row_scan());
}

}  // namespace kinovel
