// libFuzzer harness for reading motion tables into arrays. The first byte
// picks what the rest is:
//
// - 0 to 2: a whole TRC, MOT or CSV text. Its format detected from its first
//   half must be undecided or what the whole gives. Any input must give a table or an
//   error "line N: ...", a table's arrays must match its frame count and
//   width, and the vector scans must give what the portable reading gives,
//   error or table, bit for bit.
// - 3 to 5: a list of fields, one a line, laid out as the value cells of a
//   well-formed CSV, MOT or TRC table. Every cell must read as the double
//   strtod gives for its text, by a grammar of its own here (decimal with
//   optional fraction and exponent, inf, infinity, nan; white space around
//   it; an empty cell is NaN), or, where a field is not a number, the
//   table must be refused naming that field's line.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "motion/motion_table.hpp"

namespace {

using kinovel::motion::MotionFormat;
using kinovel::motion::MotionKind;
using kinovel::motion::MotionTable;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// The number a cell's text stands for, as Python's float() reads it (for
// the texts the fields are made of), or false when it is not one.
bool reference_value(std::string_view cell, double& value) {
  while (!cell.empty() && is_ascii_space(cell.front())) cell.remove_prefix(1);
  while (!cell.empty() && is_ascii_space(cell.back())) cell.remove_suffix(1);
  if (cell.empty()) {
    value = NAN;
    return true;
  }
  std::string_view body = cell;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  const bool word = equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
                    equals_ignoring_case(body, "nan");
  if (!word) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exponent_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
      if (exponent_digits == 0) return false;
    }
    if (i != body.size()) return false;
  }
  const std::string text(cell);
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

void check_shape(const MotionTable& table) {
  if (table.time.size() != table.frames * sizeof(double)) fail("time array size");
  if (table.values.size() != table.frames * table.width * sizeof(double)) fail("values array size");
  const std::size_t per_name = table.kind == MotionKind::Markers ? 3 : 1;
  if (table.width != per_name * table.names.size()) fail("width and names disagree");
}

void check_error(const kinovel::CoreError& error) {
  if (error.kind() != kinovel::CoreError::Kind::InvalidInput) fail("error kind");
  if (error.text().rfind("line ", 0) != 0) fail("error without its line");
}

bool same_doubles(const kinovel::ByteBuffer& a, const kinovel::ByteBuffer& b) {
  if (a.size() != b.size()) return false;
  const auto* x = reinterpret_cast<const double*>(a.data());
  const auto* y = reinterpret_cast<const double*>(b.data());
  for (std::size_t i = 0; i < a.size() / sizeof(double); ++i) {
    if (!same(x[i], y[i])) return false;
  }
  return true;
}

void check_same_as_portable(const kinovel::CoreResult<MotionTable>& table, std::string_view text,
                            MotionFormat format) {
  const auto portable = kinovel::motion::read_motion_table_with(text, format, kinovel::motion::RowScan::Portable);
  if (table.has_value() != portable.has_value()) fail("a scan and the portable reading disagree on an error");
  if (!table) {
    if (table.error().text() != portable.error().text()) fail("a scan's error differs from the portable one");
    return;
  }
  if (table->frames != portable->frames || table->width != portable->width) fail("a scan's shape differs");
  if (!same_doubles(table->time, portable->time) || !same_doubles(table->values, portable->values)) {
    fail("a scan's values differ from the portable ones");
  }
}

// Fields of at most 40 bytes; bytes that would split a row or a cell, or
// start a comment, become letters (the grammar above does not know them).
std::vector<std::string> fields_of(std::string_view bytes, MotionFormat format) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start <= bytes.size() && fields.size() < 200;) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string field(bytes.substr(start, std::min<std::size_t>(end - start, 40)));
    for (char& c : field) {
      const bool cell_separator = format == MotionFormat::Csv ? c == ',' : c == '\t';
      const bool mot_special = format == MotionFormat::Mot && (is_ascii_space(c) || c == '#' || c == '%' || c == '/');
      if (cell_separator || mot_special || c == '\n' || c == '\r' || static_cast<unsigned char>(c) >= 0x80) c = 'x';
    }
    fields.push_back(std::move(field));
    start = end + 1;
  }
  return fields;
}

void check_fields(std::string_view bytes, MotionFormat format) {
  std::vector<std::string> fields = fields_of(bytes, format);
  const std::size_t per_row = format == MotionFormat::Trc ? 3 : 1;
  while (fields.size() % per_row != 0) fields.emplace_back("0");
  std::string text;
  std::size_t first_row_line = 0;
  switch (format) {
    case MotionFormat::Csv:
      text = "time,v\n";
      first_row_line = 2;
      break;
    case MotionFormat::Mot:
      text = "nColumns=2\nendheader\ntime\tv\n";
      first_row_line = 4;
      break;
    case MotionFormat::Trc:
      text = "PathFileType\t4\nDataRate\n60\nFrame#\tTime\tM\t\t\n\t\tX1\tY1\tZ1\n";
      first_row_line = 6;
      break;
  }
  const char separator = format == MotionFormat::Csv ? ',' : '\t';
  std::vector<double> expected;
  std::size_t bad_line = 0;
  for (std::size_t row = 0; row < fields.size() / per_row; ++row) {
    text += format == MotionFormat::Trc ? "1\t0.5" : "0.5";
    for (std::size_t i = 0; i < per_row; ++i) {
      const std::string& field = fields[row * per_row + i];
      text += separator;
      text += field;
      double value = 0;
      // In MOT an empty field is a missing value: NaN as well.
      if (!reference_value(field, value) && bad_line == 0) bad_line = first_row_line + row;
      expected.push_back(value);
    }
    text += '\n';
  }
  if (!text.empty() && bytes.size() % 2 == 1) text.pop_back();  // the last value may end the text

  const auto table = kinovel::motion::read_motion_table(text, format);
  if (bad_line != 0) {
    if (table) fail("a field that is not a number was read");
    const std::string prefix = "line " + std::to_string(bad_line) + ": ";
    if (table.error().text().rfind(prefix, 0) != 0) fail("error names another line");
    return;
  }
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().text().c_str());
    fail("fields that are numbers were refused");
  }
  check_shape(*table);
  if (table->frames * per_row != expected.size() || table->width != per_row) fail("table shape");
  const auto* values = reinterpret_cast<const double*>(table->values.data());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!same(values[i], expected[i])) fail("a value differs from strtod's");
  }
}

// Detection from any start of the text either waits for more or gives what
// the whole text gives.
void check_detection_from_start(std::string_view bytes) {
  const auto whole = kinovel::motion::detect_motion_format(bytes);
  const auto start = kinovel::motion::detect_motion_format(bytes.substr(0, bytes.size() / 2), false);
  if (whole) {
    if (!whole->decided) fail("the whole text left the format open");
  } else {
    check_error(whole.error());
  }
  if (!start) {
    check_error(start.error());
    if (whole && whole->format) fail("a start refused where the whole text was detected");
    return;
  }
  if (start->decided && (!whole || start->format != whole->format)) fail("a start decided otherwise than the whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr MotionFormat kFormats[3] = {MotionFormat::Trc, MotionFormat::Mot, MotionFormat::Csv};
  const unsigned mode = data[0] % 6;
  if (mode < 3) {
    check_detection_from_start(bytes);
    const auto table = kinovel::motion::read_motion_table(bytes, kFormats[mode]);
    if (table) {
      check_shape(*table);
    } else {
      check_error(table.error());
    }
    check_same_as_portable(table, bytes, kFormats[mode]);
    return 0;
  }
  check_fields(bytes, kFormats[mode - 3]);
  return 0;
}
