#pragma once
// The private module function `_read_motion(data, format=None)` behind
// kinovel.data: a TRC, MOT or motion CSV text read by the core, without the
// interpreter lock, into float64 arrays that come back as bytes objects
// (the core's buffers are allocated as bytes), so numpy.frombuffer views
// them without a copy. And `_motion_format_of_start`, which judges a file's
// format from its first bytes before the rest is read.

#include <span>
#include <string_view>

#include "ref.hpp"

#include "motion/motion_table.hpp"

namespace kinovel::py {

template <class Value>
struct MotionName {
  std::string_view name;
  Value value;
};

// The names of the formats `format` takes, and of the kinds a table is of.
std::span<const MotionName<motion::MotionFormat>> motion_format_names();
std::span<const MotionName<motion::MotionKind>> motion_kind_names();

// Adds _read_motion and _motion_format_of_start to the module. False with an error set.
bool add_motion_reader(PyObject* module);

}  // namespace kinovel::py
