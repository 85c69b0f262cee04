/*
 * Validates and decodes UTF-8. decode_utf8 sorts on the lead byte, checks each continuation byte,
 * and rejects overlong forms, surrogates and values past U+10FFFF. is_valid_utf8 skips ASCII eight
 * bytes at a time and passes every other byte to decode_utf8. last_character_start walks backward
 * for callers that trim from the end.
 */
#include "motion/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kinovel::motion {

namespace {

// A word ANDed with this is nonzero when any of its eight bytes has the top bit set, meaning that
// byte is not ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t decode_utf8(const char* p, const char* end, char32_t& code_point) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80.
  if (lead < 0xC2) return 0;  // stray continuation byte or overlong 2-byte form
  if (lead < 0xE0) {
    if (left < 2 || !is_continuation(s[1])) return 0;
    code_point = (char32_t(lead & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (lead < 0xF0) {
    if (left < 3 || !is_continuation(s[1]) || !is_continuation(s[2])) return 0;
    // E0 followed by a byte below A0 encodes a value below 0x800; for example, E0 9F BF would be
    // U+07FF.
    if (lead == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && s[1] > 0x9F) return 0;  // UTF-16 surrogate
    code_point = (char32_t(lead & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (lead < 0xF5) {
    if (left < 4 || !is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3])) {
      return 0;
    }
    if (lead == 0xF0 && s[1] < 0x90) return 0;  // overlong
    // F4 90 80 80 would decode to 0x110000.
    if (lead == 0xF4 && s[1] > 0x8F) return 0;  // past U+10FFFF
    code_point = (char32_t(lead & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
                 (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  // Bytes F5 to FF never begin a character.
  return 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the eight bytes without an alignment requirement. Byte order does not matter,
      // because the mask tests every byte.
      std::memcpy(&word, p, sizeof word);
      if (word & kHighBits) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    char32_t ignored;
    const std::size_t length = decode_utf8(p, end, ignored);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

const char* last_character_start(const char* begin, const char* end) noexcept {
  const char* p = end - 1;
  // A character has at most four bytes, so three steps back are enough. If `p` still rests on a
  // continuation byte, the caller's decode fails.
  for (int steps = 0; steps < 3 && p > begin && is_continuation(static_cast<unsigned char>(*p));
       ++steps) {
    --p;
  }
  return p;
}

}  // namespace kinovel::motion
