/*
 * Classifies Unicode white space, and uses it to trim UTF-8 text and to split it into runs of
 * non-space characters. trim and next_piece both start from trim_start. The two helpers read one
 * character forward or backward, taking a shortcut for bytes below 0x80. Bytes that do not decode
 * count as non-space, so they stop trimming and end up inside a piece. Every returned view points
 * into the caller's text.
 */
#include "motion/unicode_text.hpp"

#include "motion/ascii_space.hpp"
#include "motion/utf8.hpp"

namespace kinovel::motion {

namespace {


// Length of the white-space character at p, or 0 if the character there is
// not white space.
std::size_t white_space_at(const char* p, const char* end) noexcept {
  const auto byte = static_cast<unsigned char>(*p);
  if (byte < 0x80) return is_ascii_space(static_cast<char>(byte)) ? 1 : 0;
  char32_t c;
  const std::size_t length = decode_utf8(p, end, c);
  // A decode failure returns 0, so a malformed byte ends a trim loop rather than being skipped.
  return length != 0 && is_white_space(c) ? length : 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(const char* begin, const char* end) noexcept {
  const auto byte = static_cast<unsigned char>(end[-1]);
  if (byte < 0x80) return is_ascii_space(static_cast<char>(byte)) ? 1 : 0;
  const char* start = last_character_start(begin, end);
  char32_t c;
  const std::size_t length = decode_utf8(start, end, c);
  // The decoded length must reach exactly to `end`. A stray trailing continuation byte, such as a
  // lone 0x80 after 'a', is not one whole character, so it is not counted as space.
  return length == static_cast<std::size_t>(end - start) && is_white_space(c) ? length : 0;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_space(static_cast<char>(c));
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces, from en quad to hair space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::size_t length = white_space_at(p, end);
    if (length == 0) break;
    p += length;
  }
  return std::string_view(p, static_cast<std::size_t>(end - p));
}

std::string_view trim(std::string_view text) noexcept {
  // After this, `text` starts with non-space or is empty, so the backward loop below only has the
  // tail left to strip.
  text = trim_start(text);
  const char* const begin = text.data();
  const char* end = begin + text.size();
  while (end > begin) {
    const std::size_t length = white_space_before(begin, end);
    if (length == 0) break;
    end -= length;
  }
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

bool next_piece(std::string_view& rest, std::string_view& piece) noexcept {
  // Skipping leading space here lets repeated calls walk the text: each call leaves `rest` just
  // after the piece it returns.
  rest = trim_start(rest);
  if (rest.empty()) return false;
  const char* const begin = rest.data();
  const char* const end = begin + rest.size();
  const char* p = begin;
  while (p < end && white_space_at(p, end) == 0) {
    char32_t ignored;
    const std::size_t length = decode_utf8(p, end, ignored);
    // A malformed byte is stepped over one at a time and kept in the piece, so the loop always
    // advances.
    p += length == 0 ? 1 : length;
  }
  piece = std::string_view(begin, static_cast<std::size_t>(p - begin));
  rest = std::string_view(p, static_cast<std::size_t>(end - p));
  return true;
}

}  // namespace kinovel::motion
