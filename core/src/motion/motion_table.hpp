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

#include "motion/row_scan.hpp"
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

// What the first lines of a motion text show of its format: TRC opens with
// "PathFileType", the CSV with its "frame,time" or "time" header, MOT has an
// "endheader" line among its first 1000 (within its first MiB).
struct FormatDetection {
  std::optional<MotionFormat> format;  // none: not one of the three
  // False when `start` is less than the text and its lines leave the format
  // open: more of the text is needed.
  bool decided = true;
};

// Detects the format from `start`, the whole text when `whole`, else only its
// first bytes (a line they cut is not judged). The lines looked at holding a
// NUL byte is an InvalidInput error "line N: ...", as reading them would be.
CoreResult<FormatDetection> detect_motion_format(std::string_view start, bool whole = true);

// A NUL byte in `text`, which no motion text holds (a binary file, blocks of
// a disk never written): an InvalidInput error naming its line, from 1.
std::optional<CoreError> refuse_nul_bytes(std::string_view text);

// Reads the whole text. Bad text is an InvalidInput error "line N: ...";
// memory that cannot be had for the arrays is an Internal error.
CoreResult<MotionTable> read_motion_table(std::string_view text, MotionFormat format);

// The same with a chosen scan for the runs of short decimals (the widest the
// CPU has otherwise), so that every scan can be checked against the others.
CoreResult<MotionTable> read_motion_table_with(std::string_view text, MotionFormat format, RowScan scan);

}  // namespace kinovel::motion
