#pragma once
// UTF-8 checks and decoding for the converters' line handling.

#include <cstddef>
#include <string_view>

namespace kinovel::motion {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF). Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the character starting at `p` (p < end). Returns its length in
// bytes, or 0 when the bytes there are not a well-formed character.
std::size_t decode_utf8(const char* p, const char* end, char32_t& code_point) noexcept;

// Start of the character that ends just before `end` (begin < end), found by
// stepping back over at most three continuation bytes.
const char* last_character_start(const char* begin, const char* end) noexcept;

}  // namespace kinovel::motion
