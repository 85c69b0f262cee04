/*
 * Splits UTF-8 text into words on Unicode white space. split_unicode_whitespace walks the text one
 * code point at a time with next_code_point and checks each with is_white_space. The words are
 * slices of the original bytes, so malformed bytes stay inside words unchanged.
 */
#include "provider/text.hpp"

#include <cstdint>

namespace kinovel::provider {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at `pos` and advances past it. Malformed bytes are
// taken one at a time and are never white space.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The leading byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; any other leading byte gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Example: C3 A9 keeps 0x03 from the lead byte, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // A byte that is not of the form 10xxxxxx ends the sequence; only the lead byte is consumed,
    // so the next byte is decoded on its own.
    if ((b >> 6) != 0x2) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

}  // namespace

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  // npos means the scan is between words; otherwise it holds the byte offset where the current
  // word began.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool space = is_white_space(next_code_point(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.emplace_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // Closes a word that runs to the end; "  a b " gives ["a","b"] and empty text gives no words.
  if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
  return words;
}

}  // namespace kinovel::provider
