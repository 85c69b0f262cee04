#pragma once
// Raw file content, owned.

#include <cstdint>
#include <vector>

namespace kinovel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace kinovel
