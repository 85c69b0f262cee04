/*
 * Splits MOT text into its header, comments and first data line, and tells labels from numbers.
 * read_mot_header makes two passes with LineCursor: the first skips leading comment lines, gathers
 * "key = value" fields and stops after an endheader line or at the first other line with no
 * endheader anywhere after it; the second starts where the data begins and takes the first line
 * that is not a comment. Every line read in either pass goes through `acceptable`, and a refused
 * line ends the walk at once.
 */
#include "motion/mot_rules.hpp"

#include "motion/float_text.hpp"
#include "motion/line_cursor.hpp"
#include "motion/unicode_text.hpp"
#include "motion/utf8.hpp"

namespace kinovel::motion {

// Only a prefix is compared, with 0x20 folded in, so "EndHeader" and "ENDHEADER extra" both match.
bool starts_with_endheader(std::string_view text) noexcept {
  constexpr std::string_view kWord = "endheader";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(kWord[i])) return false;
  }
  return true;
}

bool is_comment(std::string_view trimmed) noexcept {
  // An empty trimmed line counts as a comment too, so blank lines are skipped wherever comments
  // are.
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == '%' || trimmed.substr(0, 2) == "//";
}

bool endheader_follows(std::string_view text, std::size_t offset) noexcept {
  LineCursor lines(text, offset);
  for (std::string_view line; lines.next(line);) {
    if (starts_with_endheader(trim_start(line))) return true;
  }
  return false;
}

std::size_t comment_start(std::string_view line) noexcept {
  // The marks are tried in the order '#', "//", '%', and the first kind found wins: in "1 % 2 # x"
  // the cut is at 6, not 2.
  std::size_t cut = line.find('#');
  if (cut == std::string_view::npos) cut = line.find("//");
  if (cut == std::string_view::npos) cut = line.find('%');
  return cut == std::string_view::npos ? line.size() : cut;
}

std::optional<std::size_t> declared_column_count(std::string_view value, std::size_t text_size) noexcept {
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::size_t count = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
    // Stopping as soon as the count passes text_size keeps the sum small; with text_size 10, "+12"
    // gives 1 and then 12, which is refused.
    if (count > text_size) return std::nullopt;
  }
  return count;
}

MotHeader read_mot_header(std::string_view text, bool (*acceptable)(std::string_view) noexcept) {
  MotHeader header;
  // Both stay at the text's end when no first data line is found.
  header.first_line_offset = header.after_first_line = text.size();
  LineCursor lines(text);
  std::size_t number = 0;
  // Moves to the next line; false at the text's end or at a line refused.
  const auto next = [&](std::string_view& line) {
    if (!lines.next(line)) return false;
    ++number;
    if (acceptable(line)) return true;
    header.refused_line = line;
    header.refused_number = number;
    return false;
  };

  bool leading_comments = true;
  std::optional<bool> has_endheader;  // looked up on first need
  std::size_t data_offset = text.size();
  std::size_t data_number = 0;  // lines before the data section
  for (;;) {
    const std::size_t line_offset = lines.offset();
    std::string_view line;
    if (!next(line)) {
      // A refused line returns the header as gathered so far, with no second pass.
      if (header.refused_number != 0) return header;
      break;
    }
    const std::string_view trimmed = trim(line);
    if (leading_comments) {
      if (is_comment(trimmed)) continue;
      leading_comments = false;
    }
    if (trimmed.empty()) continue;
    if (starts_with_endheader(trimmed)) {
      header.has_header = true;
      // Data begins on the line after the endheader line.
      data_offset = lines.offset();
      data_number = number;
      break;
    }
    if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
      header.has_header = true;
      const std::string_view key = trim(line.substr(0, equals));
      const std::string_view value = trim(line.substr(equals + 1));
      if (key == "nColumns") header.declared_columns = value;
      // A line with an empty key still marks a header but stores no field.
      if (!key.empty()) header.fields.emplace_back(key, value);
      continue;
    }
    // No earlier line opened with "endheader" (the loop would have ended),
    // so only the lines after this one need a look.
    if (!has_endheader) has_endheader = endheader_follows(text, lines.offset());
    if (*has_endheader) continue;
    data_offset = line_offset;
    // Minus one because the second pass reads this line again and counts it anew.
    data_number = number - 1;
    break;
  }

  lines = LineCursor(text, data_offset);
  number = data_number;
  for (;;) {
    const std::size_t offset = lines.offset();
    std::string_view line;
    if (!next(line)) return header;
    if (is_comment(trim(line))) continue;
    header.first_line = line;
    header.first_line_number = number;
    header.first_line_offset = offset;
    header.after_first_line = lines.offset();
    return header;
  }
}

bool holds_labels(std::string_view first_line) noexcept {
  // "time 1.0" holds labels, "0 1.5" does not, and a line with no pieces counts as labels.
  std::string_view rest = first_line.substr(0, comment_start(first_line));
  bool any = false;
  for (std::string_view piece; next_piece(rest, piece); any = true) {
    double ignored;
    if (!parse_float(piece, ignored)) return true;
  }
  return !any;
}

bool has_label_character(std::string_view line) noexcept {
  const char* p = line.data();
  const char* const end = p + line.size();
  while (p < end) {
    char32_t c;
    const std::size_t length = decode_utf8(p, end, c);
    if (length != 0 && (c == '_' || is_alphabetic(c))) return true;
    // A byte that does not decode is stepped over alone, so the walk always moves forward.
    p += length != 0 ? length : 1;
  }
  return false;
}

}  // namespace kinovel::motion
