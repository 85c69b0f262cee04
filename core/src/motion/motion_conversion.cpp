/*
 * Dispatches a motion-data conversion: MOT and TRC bytes go to their CSV converters, and None
 * returns an unchanged copy.
 */
#include "motion/motion_conversion.hpp"

namespace kinovel {

CoreResult<ByteBuffer> convert_motion_data(MotionConversion conversion, std::string_view bytes) {
  switch (conversion) {
    case MotionConversion::MotToCsv: return mot_to_csv(bytes);
    case MotionConversion::TrcToCsv: return trc_to_csv(bytes);
    // None, like any value not listed, leaves the switch and reaches the copy below.
    case MotionConversion::None: break;
  }
  return copy_to_buffer(bytes);
}

}  // namespace kinovel
