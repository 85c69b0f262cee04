#pragma once
// Conversion of the motion files the server produces into CSV text: TRC
// marker trajectories and MOT motion tables. Pure functions over the whole
// file's bytes; they keep no state and perform no I/O. The CSV is written
// into a ByteBuffer, which the caller hands on as it is.

#include <string_view>

#include "motion/row_scan.hpp"
#include "util/byte_buffer.hpp"
#include "util/core_error.hpp"

namespace kinovel {

// Which conversion a requested motion-data type calls for.
enum class MotionConversion { None, MotToCsv, TrcToCsv };

// TRC (tab-separated, five header lines) to CSV: "frame,time,<marker>_X,...".
// Coordinates are copied as text, never reformatted.
CoreResult<ByteBuffer> trc_to_csv(std::string_view bytes);

// MOT (key=value header up to "endheader", whitespace-separated columns) to
// CSV. Values are rewritten in their shortest round-trip decimal form.
CoreResult<ByteBuffer> mot_to_csv(std::string_view bytes);

// Applies the conversion to downloaded bytes; None passes a copy through.
CoreResult<ByteBuffer> convert_motion_data(MotionConversion conversion, std::string_view bytes);

// The two conversions with a chosen scan (the widest the CPU has
// otherwise), so that every scan can be checked against the others.
CoreResult<ByteBuffer> trc_to_csv_with(std::string_view bytes, motion::RowScan scan);
CoreResult<ByteBuffer> mot_to_csv_with(std::string_view bytes, motion::RowScan scan);

}  // namespace kinovel
