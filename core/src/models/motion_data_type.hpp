#pragma once
// What motion data an activity's download can ask for: six built-in kinds in
// four groups (animation; kinematics as MOT or CSV; markers as TRC or CSV;
// model), or an external result named by its tag.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "models/enum_table.hpp"
#include "util/expected.hpp"

namespace kinovel {

enum class MotionDataKind : std::uint8_t {
  animation,
  kinematics_mot,
  kinematics_csv,
  markers_trc,
  markers_csv,
  model,
};

enum class MotionDataGroup : std::uint8_t { animation, kinematics, markers, model };

// Within kinematics and markers: the server's own format (MOT, TRC) or CSV
// derived from it. The other groups have only `native`.
enum class MotionDataFormat : std::uint8_t { native, csv };

struct MotionDataKindRow {
  MotionDataKind value;
  std::string_view name;
  std::string_view wire;
  MotionDataGroup group;
  MotionDataFormat format;
  std::string_view result_tag;  // the server's result holding the file
};

inline constexpr std::array<MotionDataKindRow, 6> kMotionDataKinds{{
    {MotionDataKind::animation, "animation", "animation", MotionDataGroup::animation,
     MotionDataFormat::native, "visualizerTransforms-json"},
    {MotionDataKind::kinematics_mot, "kinematics_mot", "kinematics_mot",
     MotionDataGroup::kinematics, MotionDataFormat::native, "ik_results"},
    {MotionDataKind::kinematics_csv, "kinematics_csv", "kinematics_csv",
     MotionDataGroup::kinematics, MotionDataFormat::csv, "ik_results"},
    {MotionDataKind::markers_trc, "markers_trc", "markers_trc", MotionDataGroup::markers,
     MotionDataFormat::native, "marker_data"},
    {MotionDataKind::markers_csv, "markers_csv", "markers_csv", MotionDataGroup::markers,
     MotionDataFormat::csv, "marker_data"},
    {MotionDataKind::model, "model", "model", MotionDataGroup::model, MotionDataFormat::native,
     "opensim_model"},
}};
static_assert(rows_in_declared_order(kMotionDataKinds));

template <>
struct EnumTraits<MotionDataKind> {
  static constexpr const auto& rows = kMotionDataKinds;
};

// Encoding of a kind: each group starts at a fixed index and its formats follow.
constexpr std::uint8_t motion_data_group_base(MotionDataGroup group) {
  switch (group) {
    case MotionDataGroup::animation: return 0;
    case MotionDataGroup::kinematics: return 1;
    case MotionDataGroup::markers: return 3;
    case MotionDataGroup::model: return 5;
  }
  return 0;
}

constexpr const MotionDataKindRow& motion_data_kind_row(MotionDataKind kind) {
  return kMotionDataKinds[static_cast<std::size_t>(kind)];
}

constexpr std::uint8_t motion_data_index(MotionDataKind kind) {
  const auto& row = motion_data_kind_row(kind);
  return static_cast<std::uint8_t>(motion_data_group_base(row.group) +
                                   static_cast<std::uint8_t>(row.format));
}

constexpr bool motion_data_encoding_matches_table() {
  for (const auto& row : kMotionDataKinds) {
    if (motion_data_index(row.value) != static_cast<std::uint8_t>(row.value)) return false;
  }
  return true;
}
static_assert(motion_data_encoding_matches_table());

constexpr std::optional<MotionDataKind> motion_data_kind_from_index(std::uint8_t index) {
  return enum_at<MotionDataKind>(index);
}

constexpr MotionDataKind make_motion_data_kind(MotionDataGroup group, MotionDataFormat format) {
  return static_cast<MotionDataKind>(motion_data_group_base(group) +
                                     static_cast<std::uint8_t>(format));
}

// An external result named by its tag; `extension` is "bin" when it comes
// from Python's tagged type.
struct TaggedMotionDataType {
  std::string tag;
  std::string extension = "bin";
};

using MotionDataType = std::variant<MotionDataKind, TaggedMotionDataType>;

// The name a download reports: the kind's Python-facing name, or the tag.
inline std::string_view motion_data_type_name(const MotionDataType& type) {
  if (const auto* tagged = std::get_if<TaggedMotionDataType>(&type)) return tagged->tag;
  return enum_name(std::get<MotionDataKind>(type));
}

// The server result to fetch: the kind's result tag, or the tag itself.
inline std::string_view motion_data_result_tag(const MotionDataType& type) {
  if (const auto* tagged = std::get_if<TaggedMotionDataType>(&type)) return tagged->tag;
  return motion_data_kind_row(std::get<MotionDataKind>(type)).result_tag;
}

inline constexpr std::string_view kTaggedNotEncodedMessage =
    "internal error: entered unreachable code: Tagged types use a dedicated path and are never "
    "wire-encoded";

// Index of a built-in kind. Callers handle tagged types before they encode;
// one reaching here is a programming error, reported rather than crashed on.
inline Expected<std::uint8_t, std::string> motion_data_index(const MotionDataType& type) {
  if (std::holds_alternative<TaggedMotionDataType>(type)) {
    return unexpected(std::string(kTaggedNotEncodedMessage));
  }
  return motion_data_index(std::get<MotionDataKind>(type));
}

}  // namespace kinovel
