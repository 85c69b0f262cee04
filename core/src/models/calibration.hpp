#pragma once
// The checkerboard a camera calibration uses.

#include <cstdint>

#include "models/request_enums.hpp"

namespace kinovel {

struct CheckerboardDetails {
  std::int32_t rows = 0;     // internal corner rows
  std::int32_t columns = 0;  // internal corner columns
  std::int32_t square_size = 0;  // millimetres
  CheckerboardPlacement placement = CheckerboardPlacement::perpendicular;
};

}  // namespace kinovel
