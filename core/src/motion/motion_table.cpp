#include "motion/motion_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "motion/ascii_space.hpp"
#include "motion/float_text.hpp"
#include "motion/huge_pages.hpp"
#include "motion/line_cursor.hpp"
#include "motion/mot_rules.hpp"
#include "motion/plain_decimal_run.hpp"
#include "motion/plain_decimal_value.hpp"
#include "motion/unicode_text.hpp"
#include "motion/utf8.hpp"

namespace kinovel::motion {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A table may hold as many values as its text has bytes, and this many
// more. Short rows are padded to the header's width, so without a bound a
// few bytes of text under a wide header could ask for any amount of memory;
// a row of values written out takes at least two bytes a value.
constexpr std::size_t kPaddingAllowance = std::size_t{1} << 22;
constexpr std::size_t kTrcHeaderLines = 5;
// Lines a MOT header is looked for in, when the format is detected, and
// the bytes they may take: the start of a file is enough to judge it.
constexpr std::size_t kDetectionLines = 1000;
constexpr std::size_t kDetectionBytes = std::size_t{1} << 20;

// Messages are put together by appending: GCC 12 warns falsely about
// operator+ of a literal and a string at -O3 (-Wrestrict).
template <class... Parts>
std::string joined(const Parts&... parts) {
  std::string text;
  (text.append(std::string_view(parts)), ...);
  return text;
}

CoreError at_line(std::size_t line, std::string_view what) {
  return CoreError::invalid_input(joined("line ", std::to_string(line), ": ", what));
}

// Text shown in a message, cut short.
std::string quoted(std::string_view text) {
  constexpr std::size_t kLongest = 40;
  if (text.size() > kLongest) return joined("'", text.substr(0, kLongest), "...'");
  return joined("'", text, "'");
}

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

CoreError nul_byte(std::size_t line) { return at_line(line, "a NUL byte: this is not a motion text"); }

CoreError not_a_number(std::size_t line, std::string_view text) {
  if (has_nul(text)) return nul_byte(line);
  return at_line(line, joined(quoted(text), " is not a number"));
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_blank(std::string_view line) noexcept { return trim(line).empty(); }

std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> cells;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(separator, start);
    cells.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return cells;
    start = end + 1;
  }
}

class NumberedLines {
 public:
  explicit NumberedLines(std::string_view text) : cursor_(text) {}
  // From `offset`, the start of a line after `lines_before` others.
  NumberedLines(std::string_view text, std::size_t offset, std::size_t lines_before)
      : cursor_(text, offset), number_(lines_before) {}

  bool next(std::string_view& line) noexcept {
    if (!cursor_.next(line)) return false;
    ++number_;
    return true;
  }
  // Moves past the line at the cursor, read by the caller up to its line
  // feed at `feed`.
  void skip_line(std::size_t feed) noexcept {
    cursor_ = LineCursor(cursor_.text(), feed + 1);
    ++number_;
  }

  // The number of the line last returned, from 1.
  std::size_t number() const noexcept { return number_; }
  std::size_t offset() const noexcept { return cursor_.offset(); }

 private:
  LineCursor cursor_;
  std::size_t number_ = 0;
};

// The arrays of a table being read: room is made a frame at a time, from an
// estimate of the rows the rest of the text holds, so that a whole file's
// arrays are usually allocated once.
class TableArrays {
 public:
  TableArrays(MotionTable& table, std::size_t text_size)
      : table_(table), value_limit_(text_size + kPaddingAllowance) {}

  // Room for one more frame, read from a line ending at `read` of a text of
  // `text_size` bytes that started at `rows_begin`.
  std::optional<CoreError> reserve_frame(std::size_t line, std::size_t rows_begin, std::size_t read,
                                         std::size_t text_size) {
    const std::size_t frames = table_.frames;
    if (frames < capacity_) return std::nullopt;
    const std::size_t width = table_.width;
    if ((frames + 1) * std::max<std::size_t>(width, 1) > value_limit_) {
      return at_line(line, joined("too many rows padded to the header's ", std::to_string(width),
                                  " values for a text of ", std::to_string(text_size), " bytes"));
    }
    // Rows as long as those so far (or as the first, which is read), and
    // at least two bytes a value.
    const std::size_t row_bytes =
        std::max<std::size_t>({(read - rows_begin) / std::max<std::size_t>(frames, 1), 2 * width, 1});
    std::size_t capacity = std::max(frames + (text_size - std::min(read, text_size)) / row_bytes + 16,
                                    capacity_ + capacity_ / 2);
    capacity = std::min(capacity, value_limit_ / std::max<std::size_t>(width, 1));
    if (!grow(table_.time, capacity) || !grow(table_.values, capacity * width)) {
      return CoreError::internal(joined("not enough memory for a table of ", std::to_string(capacity),
                                        " frames of ", std::to_string(width), " values"));
    }
    capacity_ = capacity;
    return std::nullopt;
  }

  double* row() noexcept {
    return reinterpret_cast<double*>(table_.values.data()) + table_.frames * table_.width;
  }
  void add_frame(double time) noexcept {
    reinterpret_cast<double*>(table_.time.data())[table_.frames] = time;
    ++table_.frames;
  }

  void finish() noexcept {
    table_.time.set_size(table_.frames * sizeof(double));
    table_.values.set_size(table_.frames * table_.width * sizeof(double));
  }

 private:
  static bool grow(ByteBuffer& buffer, std::size_t doubles) {
    if (doubles == 0) return true;
    if (!buffer.reserve(doubles * sizeof(double))) return false;
    advise_huge_pages(buffer.data(), buffer.capacity());
    return true;
  }

  MotionTable& table_;
  std::size_t value_limit_;
  std::size_t capacity_ = 0;
};

// Reads the remaining lines but those `skipped` as rows with `read_row`,
// each into a frame of `arrays`.
template <class Skipped, class ReadRow>
std::optional<CoreError> read_rows(NumberedLines& lines, TableArrays& arrays, std::size_t text_size, Skipped skipped,
                                   ReadRow read_row) {
  const std::size_t rows_begin = lines.offset();
  for (std::string_view line; lines.next(line);) {
    if (skipped(line)) continue;
    if (auto error = arrays.reserve_frame(lines.number(), rows_begin, lines.offset(), text_size)) return error;
    if (auto error = read_row(line, lines.number())) return error;
  }
  arrays.finish();
  return std::nullopt;
}

// ---- Rows of cells: TRC (tabs) and the CSV (commas) -------------------------

class DelimitedRows {
 public:
  // `leading` cells precede the values: frame and time (TRC, the markers'
  // CSV) or time alone.
  DelimitedRows(std::string_view text, char separator, std::size_t leading, MotionTable& table, RowScan scan)
      : text_(text),
        separator_(separator),
        leading_(leading),
        scan_(scan),
        table_(table),
        arrays_(table, text.size()) {}

  // Rows of the common kind are read whole as they come (read_plain_row),
  // without looking for their line's end first; every other line goes
  // through read_row. After a row that is not of that kind, the next ones
  // go straight to read_row, a growing number of them while such rows keep
  // coming, so that a file of them is not read twice.
  std::optional<CoreError> read(NumberedLines& lines) {
    constexpr std::size_t kLongestDetour = 1024;
    const std::size_t rows_begin = lines.offset();
    std::size_t detour = 0;  // lines still to take through read_row
    std::size_t next_detour = 1;
    for (;;) {
      // The first row is read by line: its length sizes the arrays.
      if (detour == 0 && table_.frames > 0) {
        const std::size_t at = lines.offset();
        if (auto error = arrays_.reserve_frame(lines.number() + 1, rows_begin, at, text_.size())) return error;
        if (const char* const feed = read_plain_row(text_.data() + at)) {
          lines.skip_line(static_cast<std::size_t>(feed - text_.data()));
          next_detour = 1;
          continue;
        }
        detour = next_detour;
        next_detour = std::min(2 * next_detour, kLongestDetour);
      }
      std::string_view line;
      if (!lines.next(line)) break;
      if (detour > 0) --detour;
      if (is_blank(line)) continue;
      if (auto error = arrays_.reserve_frame(lines.number(), rows_begin, lines.offset(), text_.size())) return error;
      if (auto error = read_row(line, lines.number())) return error;
    }
    arrays_.finish();
    return std::nullopt;
  }

 private:
  // Reads the row at `p` when it is of the common kind: every cell a short
  // plain decimal, as many values as the header has, and a line feed (after
  // a carriage return or not) right after the last. Returns the line feed,
  // or nullptr for a row of any other kind; nothing is kept then.
  const char* read_plain_row(const char* p) {
    const std::size_t width = table_.width;
    if (width == 0) return nullptr;
    // The frame and time cells are read by the same run, into the last
    // values of the frame before (the first row is read by line, so there
    // is one), which are put back. The line's end is not known: the run
    // ends the row at the first line feed or carriage return after a cell;
    // a row with more cells ends at a separator.
    double* const row = arrays_.row();
    double* const from = row - leading_;
    double kept[2];
    std::copy(from, row, kept);
    const PlainDecimalRun run =
        read_plain_decimal_cells(scan_, p, nullptr, text_end(), separator_, from, 0, leading_ + width);
    const double time = row[-1];
    std::copy(kept, kept + leading_, from);
    if (run.index != leading_ + width) return nullptr;
    const char* feed = run.last_end;
    if (*feed == '\r') ++feed;
    if (*feed != '\n') return nullptr;
    arrays_.add_frame(time);
    return feed;
  }

  // Reads the cell at `p` of a line ending at `line_end`: its number, or NaN
  // when it is empty. Returns the cell's end (its separator or the line's
  // end), or nullptr when the cell holds something else.
  const char* read_cell(const char* p, const char* line_end, double& value) const noexcept {
    if (static_cast<std::size_t>(text_end() - p) >= kPlainDecimalReach) {
      const char* const end = read_plain_decimal(p, value);
      if (end != nullptr && (end == line_end || *end == separator_)) return end;
    }
    const char* const cell_end = cell_end_from(p, line_end);
    const std::string_view cell = trim(std::string_view(p, static_cast<std::size_t>(cell_end - p)));
    if (cell.empty()) {
      value = kNaN;
      return cell_end;
    }
    return parse_float(cell, value) ? cell_end : nullptr;
  }

  const char* cell_end_from(const char* p, const char* line_end) const noexcept {
    const void* found = std::memchr(p, separator_, static_cast<std::size_t>(line_end - p));
    return found != nullptr ? static_cast<const char*>(found) : line_end;
  }

  CoreError bad_cell(std::size_t line, const char* p, const char* line_end) const {
    return not_a_number(line, trim(std::string_view(p, static_cast<std::size_t>(cell_end_from(p, line_end) - p))));
  }

  std::optional<CoreError> read_row(std::string_view line, std::size_t number) {
    const char* p = line.data();
    const char* const end = p + line.size();
    bool more = true;  // a cell starts at p
    const auto next_cell = [&](const char* cell_end) {
      more = cell_end != end;
      p = more ? cell_end + 1 : end;
    };
    double time = kNaN;
    for (std::size_t i = 0; i < leading_; ++i) {
      if (!more) return at_line(number, "the row ends before its time");
      double value;
      const char* const cell_end = read_cell(p, end, value);
      if (cell_end == nullptr) return bad_cell(number, p, end);
      // Frame numbers are checked, not kept: the frame's index stands for them.
      if (i + 2 == leading_ && value != value && is_blank(std::string_view(p, static_cast<std::size_t>(cell_end - p)))) {
        return at_line(number, "the row has no frame number");
      }
      time = value;
      next_cell(cell_end);
    }

    double* const row = arrays_.row();
    const std::size_t width = table_.width;
    std::size_t count = 0;
    while (count < width && more) {
      const PlainDecimalRun run = read_plain_decimal_cells(scan_, p, end, text_end(), separator_, row, count, width);
      if (run.last_end != nullptr) {
        count = run.index;
        next_cell(run.last_end);
        continue;
      }
      const char* const cell_end = read_cell(p, end, row[count]);
      if (cell_end == nullptr) return bad_cell(number, p, end);
      ++count;
      next_cell(cell_end);
    }
    std::fill(row + count, row + width, kNaN);
    // Cells past the header's are allowed only empty (a row ending with a
    // separator, as many writers leave it).
    while (more) {
      const char* const cell_end = cell_end_from(p, end);
      const std::string_view cell(p, static_cast<std::size_t>(cell_end - p));
      if (!is_blank(cell)) {
        if (has_nul(cell)) return nul_byte(number);
        return at_line(number, joined("more values than the header's ", std::to_string(width)));
      }
      next_cell(cell_end);
    }
    arrays_.add_frame(time);
    return std::nullopt;
  }

  const char* text_end() const noexcept { return text_.data() + text_.size(); }

  std::string_view text_;
  char separator_;
  std::size_t leading_;
  RowScan scan_;
  MotionTable& table_;
  TableArrays arrays_;
};

// ---- Rows of white-space separated numbers: MOT ------------------------------

class SpacedRows {
 public:
  SpacedRows(std::string_view text, MotionTable& table, RowScan scan)
      : text_(text), scan_(scan), table_(table), arrays_(table, text.size()) {}

  std::optional<CoreError> read(NumberedLines& lines) {
    // Comment lines holding a NUL byte go to read_row, which refuses them.
    return read_rows(
        lines, arrays_, text_.size(), [](std::string_view line) { return is_comment(trim(line)) && !has_nul(line); },
        [this](std::string_view line, std::size_t number) { return read_row(line, number); });
  }

 private:
  std::optional<CoreError> read_row(std::string_view line, std::size_t number) {
    const char* p = line.data();
    const char* end = p + line.size();
    const char* const text_end = text_.data() + text_.size();
    double* const row = arrays_.row();
    const std::size_t width = table_.width;
    double time = kNaN;
    std::size_t count = 0;  // the time included
    for (;;) {
      while (p < end && is_ascii_space(*p)) ++p;
      if (p >= end) break;
      if (count >= 1 && count <= width) {
        const PlainDecimalRun run = read_plain_decimal_values(scan_, p, end, text_end, row, count - 1, width);
        if (run.last_end != nullptr) {
          count = run.index + 1;
          p = run.last_end;
          continue;
        }
      }
      double value;
      const char* value_end = nullptr;
      if (static_cast<std::size_t>(text_end - p) >= kPlainDecimalReach) {
        value_end = read_plain_decimal(p, value);
        if (value_end != nullptr && value_end != end && !is_ascii_space(*value_end)) value_end = nullptr;
      }
      if (value_end == nullptr) {
        // Exponents, long digit strings, NaN and infinity spellings, and
        // the comment that may end the line.
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        const std::size_t comment = comment_start(rest);
        std::size_t length = 0;
        while (length < comment && !is_ascii_space(rest[length])) ++length;
        if (comment < rest.size() && has_nul(rest.substr(comment))) return nul_byte(number);
        if (length == 0) break;  // the comment
        if (!parse_float(rest.substr(0, length), value)) return not_a_number(number, rest.substr(0, length));
        if (length == comment) end = p + length;  // the comment ends the line
        value_end = p + length;
      }
      if (count == 0) {
        time = value;
      } else if (count <= width) {
        row[count - 1] = value;
      } else {
        return at_line(number, joined("more values than the header's ", std::to_string(width + 1), " columns"));
      }
      ++count;
      p = value_end;
    }
    if (count == 0) return std::nullopt;  // only a comment after all
    if (count <= width) std::fill(row + (count - 1), row + width, kNaN);
    arrays_.add_frame(time);
    return std::nullopt;
  }

  std::string_view text_;
  RowScan scan_;
  MotionTable& table_;
  TableArrays arrays_;
};

// ---- Headers -------------------------------------------------------------------

// Header lines become names and metadata: text, without NUL bytes.
std::optional<CoreError> check_header_line(std::string_view line, std::size_t number) {
  if (has_nul(line)) return nul_byte(number);
  if (is_valid_utf8(line)) return std::nullopt;
  return at_line(number, "the header is not valid UTF-8");
}

CoreResult<MotionTable> read_trc(std::string_view text, RowScan scan) {
  MotionTable table;
  table.kind = MotionKind::Markers;
  NumberedLines lines(text);
  std::string_view header[kTrcHeaderLines];
  for (std::size_t i = 0; i < kTrcHeaderLines; ++i) {
    if (!lines.next(header[i])) {
      return unexpected(at_line(i + 1, "the text ends inside the header (a marker file has 5 header lines)"));
    }
    // The fifth line's axis labels are not kept.
    if (i < 4) {
      if (auto error = check_header_line(header[i], i + 1)) return unexpected(std::move(*error));
    } else if (has_nul(header[i])) {
      return unexpected(nul_byte(i + 1));
    }
  }

  // "PathFileType<TAB>4<TAB>(X/Y/Z)<TAB>name": its key and the rest.
  const std::size_t first_tab = header[0].find('\t');
  const std::string_view type_key = trim(header[0].substr(0, first_tab));
  if (!type_key.empty()) {
    const std::string_view rest =
        first_tab == std::string_view::npos ? std::string_view() : trim(header[0].substr(first_tab + 1));
    table.metadata.emplace_back(type_key, rest);
  }
  const std::vector<std::string_view> keys = split(header[1], '\t');
  const std::vector<std::string_view> values = split(header[2], '\t');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = trim(keys[i]);
    if (key.empty()) continue;
    table.metadata.emplace_back(key, i < values.size() ? trim(values[i]) : std::string_view());
  }
  // Line 4: frame and time labels, then each marker's name in the first of
  // its three cells.
  const std::vector<std::string_view> cells = split(header[3], '\t');
  for (std::size_t i = 2; i < cells.size(); ++i) {
    const std::string_view name = trim(cells[i]);
    if (!name.empty()) table.names.emplace_back(name);
  }
  table.width = 3 * table.names.size();

  DelimitedRows rows(text, '\t', 2, table, scan);
  if (auto error = rows.read(lines)) return unexpected(std::move(*error));
  return table;
}

// Header lines become names and metadata; what read_mot_header checks.
bool is_header_text(std::string_view line) noexcept { return !has_nul(line) && is_valid_utf8(line); }

CoreResult<MotionTable> read_mot(std::string_view text, RowScan scan) {
  MotionTable table;
  table.kind = MotionKind::Kinematics;
  const MotHeader header = read_mot_header(text, &is_header_text);
  if (header.refused_number != 0) {
    return unexpected(*check_header_line(header.refused_line, header.refused_number));
  }
  if (!header.has_header && !header.first_line) {
    return unexpected(at_line(1, "no header: a MOT file starts with its header, its labels or its first row"));
  }
  for (const auto& [key, value] : header.fields) table.metadata.emplace_back(key, value);

  const bool labels = header.first_line && holds_labels(*header.first_line);
  std::size_t columns = 0;
  if (labels) {
    std::string_view rest = *header.first_line;
    for (std::string_view piece; next_piece(rest, piece); ++columns) {
      if (columns > 0) table.names.emplace_back(piece);
    }
  } else {
    std::optional<std::size_t> declared;
    if (header.declared_columns) declared = declared_column_count(*header.declared_columns, text.size());
    if (declared) {
      columns = *declared;
    } else if (header.first_line) {
      std::string_view rest = header.first_line->substr(0, comment_start(*header.first_line));
      for (std::string_view piece; next_piece(rest, piece);) ++columns;
    }
    for (std::size_t i = 1; i < columns; ++i) table.names.push_back(joined("col", std::to_string(i)));
  }
  table.width = columns > 0 ? columns - 1 : 0;

  // Rows start after the labels, or at the first row itself.
  const std::size_t rows_offset = labels ? header.after_first_line : header.first_line_offset;
  const std::size_t lines_before = header.first_line ? header.first_line_number - (labels ? 0 : 1) : 0;
  NumberedLines rows_from(text, rows_offset, lines_before);
  SpacedRows rows(text, table, scan);
  if (auto error = rows.read(rows_from)) return unexpected(std::move(*error));
  return table;
}

// The markers' CSV header: "frame,time" and NAME_X, NAME_Y, NAME_Z per
// marker; any other is a motion table's, its first column the time.
CoreResult<MotionTable> read_csv(std::string_view text, RowScan scan) {
  MotionTable table;
  NumberedLines lines(text);
  std::string_view header;
  if (!lines.next(header) || is_blank(header)) {
    return unexpected(at_line(1, "no header: a motion CSV starts with its header line"));
  }
  if (auto error = check_header_line(header, 1)) return unexpected(std::move(*error));
  const std::vector<std::string_view> cells = split(header, ',');
  std::size_t leading = 1;
  if (cells.size() >= 2 && cells[0] == "frame" && cells[1] == "time") {
    table.kind = MotionKind::Markers;
    leading = 2;
    constexpr std::string_view kAxes[3] = {"_X", "_Y", "_Z"};
    const bool triples = (cells.size() - 2) % 3 == 0;
    for (std::size_t i = 2; triples && i < cells.size(); i += 3) {
      const std::string_view x = cells[i];
      if (x.size() < 2 || x.substr(x.size() - 2) != kAxes[0]) break;
      const std::string_view name = x.substr(0, x.size() - 2);
      if (cells[i + 1] != joined(name, kAxes[1]) ||
          cells[i + 2] != joined(name, kAxes[2])) {
        break;
      }
      table.names.emplace_back(name);
    }
    if (!triples || 3 * table.names.size() != cells.size() - 2) {
      return unexpected(at_line(1, "a marker CSV header has NAME_X, NAME_Y and NAME_Z columns after frame and time"));
    }
    table.width = cells.size() - 2;
  } else {
    table.kind = MotionKind::Kinematics;
    for (std::size_t i = 1; i < cells.size(); ++i) table.names.emplace_back(cells[i]);
    table.width = cells.size() - 1;
  }
  DelimitedRows rows(text, ',', leading, table, scan);
  if (auto error = rows.read(lines)) return unexpected(std::move(*error));
  return table;
}

}  // namespace

CoreResult<FormatDetection> detect_motion_format(std::string_view start, bool whole) {
  // Only the first MiB is ever looked at: that much is as good as the whole.
  if (start.size() >= kDetectionBytes) {
    start = start.substr(0, kDetectionBytes);
    whole = true;
  }
  NumberedLines lines(start);
  for (std::string_view line; lines.next(line);) {
    if (has_nul(line)) return unexpected(nul_byte(lines.number()));
    const bool cut = !whole && lines.offset() == start.size() && start.back() != '\n';
    if (cut) break;
    if (lines.number() == 1) {
      if (starts_with(line, "PathFileType")) return FormatDetection{MotionFormat::Trc};
      if (line == "time" || starts_with(line, "time,") || line == "frame,time" || starts_with(line, "frame,time,")) {
        return FormatDetection{MotionFormat::Csv};
      }
    }
    if (starts_with_endheader(trim_start(line))) return FormatDetection{MotionFormat::Mot};
    if (lines.number() == kDetectionLines) return FormatDetection{};
  }
  return FormatDetection{std::nullopt, whole};
}

std::optional<CoreError> refuse_nul_bytes(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return nul_byte(1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n')));
}

CoreResult<MotionTable> read_motion_table(std::string_view text, MotionFormat format) {
  return read_motion_table_with(text, format, best_row_scan());
}

CoreResult<MotionTable> read_motion_table_with(std::string_view text, MotionFormat format, RowScan scan) {
  switch (format) {
    case MotionFormat::Trc:
      return read_trc(text, scan);
    case MotionFormat::Mot:
      return read_mot(text, scan);
    case MotionFormat::Csv:
      return read_csv(text, scan);
  }
  return unexpected(CoreError::internal("unknown motion format"));
}

}  // namespace kinovel::motion
