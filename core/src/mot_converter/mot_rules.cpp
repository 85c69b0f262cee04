/*
 * Implements the MOT text rules that the CSV converter and the array reader share, each working on
 * string_views without allocating.
 */
#include "mot_converter/mot_rules.hpp"

#include "mot_converter/line_cursor.hpp"
#include "mot_converter/unicode_text.hpp"

namespace kinovel::motion {

bool starts_with_endheader(std::string_view text) noexcept {
  constexpr std::string_view kWord = "endheader";
  if (text.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    // OR-ing with 0x20 lowercases an ASCII capital, so 'E' (0x45) becomes 'e' (0x65); "endheader"
    // holds only letters, so the test ignores case.
    if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(kWord[i])) return false;
  }
  // Only the first nine bytes are checked, so "endheader2" or "EndHeader  " also count.
  return true;
}

bool is_comment(std::string_view trimmed) noexcept {
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == '%' || trimmed.substr(0, 2) == "//";
}

bool endheader_follows(std::string_view text, std::size_t offset) noexcept {
  LineCursor lines(text, offset);
  // Scans each line from `offset` to the end of the text and stops at the first match.
  for (std::string_view line; lines.next(line);) {
    if (starts_with_endheader(trim_start(line))) return true;
  }
  return false;
}

std::size_t comment_start(std::string_view line) noexcept {
  std::size_t cut = line.find('#');
  if (cut == std::string_view::npos) cut = line.find("//");
  if (cut == std::string_view::npos) cut = line.find('%');
  return cut == std::string_view::npos ? line.size() : cut;
}

std::optional<std::size_t> declared_column_count(std::string_view value, std::size_t text_size) noexcept {
  // One leading '+' is allowed; "+" alone or an empty value is refused.
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::size_t count = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
    // With a 500-byte text, "+12" gives 12, while "1000" is refused at its fourth digit because
    // 1000 > 500; the check after each digit also keeps the count from growing without bound.
    if (count > text_size) return std::nullopt;
  }
  return count;
}

}  // namespace kinovel::motion
