#pragma once
// Motion files read into arrays of doubles for analysis: TRC marker
// trajectories, MOT motion tables, and the CSV the converters write for
// either. Numbers go from the text straight into the arrays, each the
// correctly rounded double of its decimal; an empty cell, a NaN spelling and
// every cell missing at the end of a short row are NaN. Errors name the line
// they were found on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mot_converter/plain_trc_rows.hpp"
#include "util/byte_buffer.hpp"
#include "util/core_error.hpp"

namespace kinovel::motion {

enum class MotionFormat { Trc, Mot, Csv };
enum class MotionKind { Markers, Kinematics };

struct MotionTable {
  MotionKind kind = MotionKind::Kinematics;
  // Marker names (three values each: X, Y, Z) or coordinate names; the
  // frame and time columns are not among them.
  std::vector<std::string> names;
  // The header's fields in file order, as written: for TRC the first line's
  // key with the rest of that line, then the keys of the second line with the
  // values of the third; for MOT its key=value lines. CSV has none.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::size_t frames = 0;
  std::size_t width = 0;  // values per frame
  ByteBuffer time;        // `frames` doubles
  ByteBuffer values;      // frames x width doubles, one frame after another
};

// The format a motion file's first lines show, if they show one: TRC opens
// with "PathFileType", the CSV with its "frame,time" or "time" header, MOT
// has an "endheader" line.
std::optional<MotionFormat> detect_motion_format(std::string_view text) noexcept;

// Reads the whole text. Bad text is an InvalidInput error "line N: ...";
// memory that cannot be had for the arrays is an Internal error.
CoreResult<MotionTable> read_motion_table(std::string_view text, MotionFormat format);

// The same with a chosen scan for the runs of short decimals (the widest the
// CPU has otherwise), so that every scan can be checked against the others.
CoreResult<MotionTable> read_motion_table_with(std::string_view text, MotionFormat format, RowScan scan);

}  // namespace kinovel::motion
