#pragma once
// The kinds of movement the service analyses, with every per-kind number and
// result tag the operations need. The table below is the only place they live.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/enum_table.hpp"

namespace kinovel {

enum class ActivityType : std::uint8_t {
  counter_movement_jump,
  gait,
  treadmill_running,
  sit_to_stand,
  squats,
  range_of_motion,
  overground_running,
  drop_jump,
  hop,
  treadmill_gait,
  change_of_direction,
  cut,
  sprint,
  lateral_stepdown,
  lunge,
};

struct ActivityTypeRow {
  ActivityType value;
  std::string_view name;  // also the wire string of the import document
  std::string_view wire;
  std::int32_t id;                    // server's activity-type id
  std::int32_t analysis_function_id;  // analysis start and task look-up paths
  std::string_view report_tag;        // result tag of the analysis report
  std::string_view data_tag;          // result tag of the analysis data
};

inline constexpr std::array<ActivityTypeRow, 15> kActivityTypes{{
    {ActivityType::counter_movement_jump, "counter_movement_jump", "counter_movement_jump", 8, 36,
     "cmj_report", "cmj_data"},
    {ActivityType::gait, "gait", "gait", 1, 1, "overground_walking_report", "overground_gait_data"},
    {ActivityType::treadmill_running, "treadmill_running", "treadmill_running", 4, 5,
     "treadmill_running_report", "treadmill_running_data"},
    {ActivityType::sit_to_stand, "sit_to_stand", "sit_to_stand", 7, 37, "sts_report", "sts_data"},
    {ActivityType::squats, "squats", "squats", 6, 34, "squats_report", "squats_data"},
    {ActivityType::range_of_motion, "range_of_motion", "range_of_motion", 5, 4, "rom_report",
     "rom_data"},
    {ActivityType::overground_running, "overground_running", "overground_running", 3, 35,
     "overground_running_report", "overground_running_data"},
    {ActivityType::drop_jump, "drop_jump", "drop_jump", 9, 6, "dvj_report", "dropjump_data"},
    {ActivityType::hop, "hop", "hop", 10, 38, "hop_report", "hop_data"},
    {ActivityType::treadmill_gait, "treadmill_gait", "treadmill_gait", 2, 2,
     "treadmill_walking_report", "treadmill_walking_data"},
    {ActivityType::change_of_direction, "change_of_direction", "change_of_direction", 11, 39,
     "505_report", "505_data"},
    {ActivityType::cut, "cut", "cut", 12, 40, "cut_report", "cut_data"},
    {ActivityType::sprint, "sprint", "sprint", 13, 67, "sprint_report", "sprint_data"},
    {ActivityType::lateral_stepdown, "lateral_stepdown", "lateral_stepdown", 14, 68,
     "lateral_step_down_report", "lateral_step_down_data"},
    {ActivityType::lunge, "lunge", "lunge", 15, 69, "lunge_report", "lunge_data"},
}};
static_assert(rows_in_declared_order(kActivityTypes));

template <>
struct EnumTraits<ActivityType> {
  static constexpr const auto& rows = kActivityTypes;
};

constexpr const ActivityTypeRow& activity_type_row(ActivityType type) {
  return kActivityTypes[static_cast<std::size_t>(type)];
}

// The server's id; never fails for a valid value.
constexpr std::int32_t activity_type_id(ActivityType type) { return activity_type_row(type).id; }

constexpr std::int32_t analysis_function_id(ActivityType type) {
  return activity_type_row(type).analysis_function_id;
}

constexpr std::string_view report_result_tag(ActivityType type) {
  return activity_type_row(type).report_tag;
}

constexpr std::string_view data_result_tag(ActivityType type) {
  return activity_type_row(type).data_tag;
}

// Id column look-up; ids the table does not know give nothing.
constexpr std::optional<ActivityType> activity_type_from_id(std::int64_t id) {
  for (const auto& row : kActivityTypes) {
    if (row.id == id) return row.value;
  }
  return std::nullopt;
}

}  // namespace kinovel
