// MOT motion files: a header of key=value entries, usually closed by an
// "endheader" line, then an optional line of column labels and rows of
// whitespace-separated numbers.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "motion/ascii_space.hpp"
#include "motion/float_text.hpp"
#include "motion/line_cursor.hpp"
#include "motion/mot_rules.hpp"
#include "motion/motion_conversion.hpp"
#include "motion/output_buffer.hpp"
#include "motion/short_decimal.hpp"
#include "motion/short_decimal_run.hpp"
#include "motion/unicode_text.hpp"
#include "motion/utf8.hpp"

namespace kinovel {

namespace {

using motion::LineCursor;
using motion::OutputBuffer;
using motion::declared_column_count;

// A data line without its comment.
std::string_view before_comment(std::string_view line) { return line.substr(0, motion::comment_start(line)); }

CoreError conversion_failure(std::string inner) {
  return CoreError::internal("MOT to CSV conversion failed: " + std::move(inner));
}

CoreError read_failure() {
  return conversion_failure("Failed to read MOT data: stream did not contain valid UTF-8");
}

bool validate_rest(LineCursor lines) {
  for (std::string_view line; lines.next(line);) {
    if (!motion::is_valid_utf8(line)) return false;
  }
  return true;
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::string_view piece; motion::next_piece(text, piece);) pieces.push_back(piece);
  return pieces;
}

// Number of values in a data line, if it is one.
std::optional<std::size_t> count_values(std::string_view line) {
  std::string_view rest = before_comment(line);
  std::size_t count = 0;
  for (std::string_view piece; motion::next_piece(rest, piece); ++count) {
    double ignored;
    if (!motion::parse_float(piece, ignored)) return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  return count;
}

enum class CharClass : std::uint8_t { Other, Separator, Number };

constexpr std::array<CharClass, 256> make_char_classes() {
  std::array<CharClass, 256> classes{};
  // Lines hold no line feed, so that one of the white space makes no difference.
  for (int c = 0; c < 256; ++c) {
    if (motion::is_ascii_space(static_cast<char>(c))) classes[static_cast<std::size_t>(c)] = CharClass::Separator;
  }
  for (const char c : std::string_view("0123456789+-.eE")) classes[static_cast<unsigned char>(c)] = CharClass::Number;
  return classes;
}

constexpr std::array<CharClass, 256> kCharClasses = make_char_classes();

CharClass class_of(char c) { return kCharClasses[static_cast<unsigned char>(c)]; }

class MotRowWriter {
 public:
  // `text_end` is the end of the whole text, which reads may approach.
  MotRowWriter(OutputBuffer& out, std::size_t column_count, const char* text_end, motion::RowScan scan)
      : out_(out), column_count_(column_count), text_end_(text_end), scan_(scan) {}

  // Writes the CSV row for a data line, or nothing when the line does not
  // hold numbers. Returns false when the line is not valid UTF-8.
  bool write(std::string_view line) {
    row_start_ = out_.length();
    values_ = 0;
    const Outcome outcome = write_plain(line);
    if (outcome == Outcome::NeedsGeneralPath) {
      out_.truncate(row_start_);
      values_ = 0;
      if (!motion::is_valid_utf8(line)) return false;
      finish(write_general(line));
      return true;
    }
    // A row given up early was not read to its end.
    if (outcome == Outcome::NotARow && !motion::is_valid_utf8(line)) return false;
    finish(outcome);
    return true;
  }

 private:
  enum class Outcome { Row, NotARow, NeedsGeneralPath };

  // Lines of ASCII numbers and blanks, the usual content, are read here in
  // one pass, each plain decimal written as it is read; anything else
  // (comments, other characters) goes to the general path.
  Outcome write_plain(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    // The row is written through a local pointer and count: stores through
    // a char pointer would otherwise make the compiler reload the members
    // after every byte.
    char* out = make_row_room(static_cast<std::size_t>(end - p));
    std::size_t values = values_;
    for (;;) {
      while (p < end && class_of(*p) == CharClass::Separator) ++p;
      if (p >= end) break;
      // The usual values, a window at a time while they last, then one at a
      // time near the end of the text.
      const motion::ShortDecimalRun run =
          motion::write_short_decimal_run(scan_, out, p, end, text_end_, values, column_count_);
      out = run.written_end;
      values = run.values;
      p = run.next;
      if (p >= end) break;
      if (class_of(*p) == CharClass::Separator) continue;
      while (values < column_count_ && static_cast<std::size_t>(text_end_ - p) >= motion::kShortDecimalWindow) {
        *out = ',';  // overwritten by the value when it is the first
        const motion::ShortDecimalResult value = motion::write_short_plain_decimal(out + (values > 0), p);
        if (value.written_end == nullptr) break;
        out = value.written_end;
        ++values;
        p = value.next;
        if (p >= end) break;
      }
      if (p >= end || class_of(*p) == CharClass::Separator) continue;
      if (values < column_count_) {
        char* const value_start = out;
        if (values > 0) *out++ = ',';
        const motion::PlainDecimalResult plain = motion::write_leading_plain_decimal(out, p, end);
        if (plain.written_end != nullptr &&
            (plain.read_end == end || class_of(*plain.read_end) == CharClass::Separator)) {
          out = plain.written_end;
          ++values;
          p = plain.read_end;
          continue;
        }
        out = value_start;
      }
      // Exponents, long mantissas and values past the column count.
      out_.commit_to(out);
      values_ = values;
      const char* const start = p;
      while (p < end && class_of(*p) == CharClass::Number) ++p;
      if (p < end && class_of(*p) != CharClass::Separator) return Outcome::NeedsGeneralPath;
      if (!add_value(std::string_view(start, static_cast<std::size_t>(p - start)))) {
        return Outcome::NotARow;
      }
      values = values_;
      out = make_row_room(static_cast<std::size_t>(end - p));
    }
    out_.commit_to(out);
    values_ = values;
    return Outcome::Row;
  }

  // Room for the CSV of `text_left` bytes of a line on the plain path: a
  // value of n characters after a separator becomes at most its n, a comma
  // and an added ".0", so no more than twice its bytes, and the last value
  // is written with a whole window.
  char* make_row_room(std::size_t text_left) {
    out_.make_room(2 * text_left + motion::kShortDecimalWindow + 4);
    return out_.end();
  }

  Outcome write_general(std::string_view line) {
    std::string_view rest = before_comment(line);
    for (std::string_view piece; motion::next_piece(rest, piece);) {
      if (!add_value(piece)) return Outcome::NotARow;
    }
    return Outcome::Row;
  }

  // Values past the column count are checked but not written.
  bool add_value(std::string_view text) {
    if (values_ >= column_count_) {
      double ignored;
      if (!motion::parse_float(text, ignored)) return false;
      ++values_;
      return true;
    }
    out_.make_room(motion::kMaxDecimalLength + 1);
    char* out = out_.end();
    if (values_ > 0) *out++ = ',';
    out = motion::write_number_as_shortest_decimal(out, text);
    if (out == nullptr) return false;
    out_.commit_to(out);
    ++values_;
    return true;
  }

  void finish(Outcome outcome) {
    if (outcome != Outcome::Row || values_ == 0) {
      out_.truncate(row_start_);
      return;
    }
    constexpr std::string_view kZero = ",0.0";
    const std::size_t missing = values_ < column_count_ ? column_count_ - values_ : 0;
    out_.make_room(missing * kZero.size() + 1);
    char* out = out_.end();
    for (std::size_t i = 0; i < missing; ++i, out += kZero.size()) {
      std::memcpy(out, kZero.data(), kZero.size());
    }
    *out++ = '\n';
    out_.commit_to(out);
  }

  OutputBuffer& out_;
  std::size_t column_count_;
  const char* text_end_;
  motion::RowScan scan_;
  std::size_t row_start_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

CoreResult<ByteBuffer> mot_to_csv_with(std::string_view bytes, motion::RowScan scan) {
  const motion::MotHeader header = motion::read_mot_header(bytes, &motion::is_valid_utf8);
  if (header.refused_number != 0) return unexpected(read_failure());
  const std::optional<std::string_view>& first_line = header.first_line;

  OutputBuffer out(bytes.size() + 64);
  std::size_t column_count = 0;
  std::size_t rows_offset = header.first_line_offset;
  if (first_line && motion::has_label_character(*first_line)) {
    const std::vector<std::string_view> labels = split_at_white_space(*first_line);
    column_count = labels.size();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out.append(',');
      out.append(labels[i]);
    }
    out.append('\n');
    rows_offset = header.after_first_line;
  } else {
    std::optional<std::size_t> count;
    if (header.declared_columns) count = declared_column_count(*header.declared_columns, bytes.size());
    if (!count && first_line) count = count_values(*first_line);
    if (!count) {
      if (!validate_rest(LineCursor(bytes, header.after_first_line))) return unexpected(read_failure());
      return unexpected(conversion_failure("Could not determine number of columns"));
    }
    column_count = std::max<std::size_t>(*count, 1);
    out.append("time");
    for (std::size_t i = 1; i < column_count; ++i) {
      char name[32] = ",col";
      const auto written = std::to_chars(name + 4, name + sizeof name, i);
      out.append(std::string_view(name, static_cast<std::size_t>(written.ptr - name)));
    }
    out.append('\n');
  }

  MotRowWriter rows(out, column_count, bytes.data() + bytes.size(), scan);
  LineCursor row_lines(bytes, rows_offset);
  for (std::string_view line; row_lines.next(line);) {
    if (!rows.write(line)) return unexpected(read_failure());
  }
  return std::move(out).take();
}

CoreResult<ByteBuffer> mot_to_csv(std::string_view bytes) { return mot_to_csv_with(bytes, motion::best_row_scan()); }

}  // namespace kinovel
