#pragma once
// Text helpers for the operations.

#include <string>
#include <string_view>
#include <vector>

namespace kinovel::provider {

// Splits UTF-8 text at runs of Unicode white space (the White_Space
// property), ignoring leading and trailing white space.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

}  // namespace kinovel::provider
