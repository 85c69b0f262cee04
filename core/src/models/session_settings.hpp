/*
 * Declares the enums that a session's processing settings take. Each comes with a row table
 * checked against declaration order and an EnumTraits specialization. Alongside them is a filter
 * frequency that is either the server's choice or a whole number of hertz. In most tables the
 * second string differs from the identifier, holding digits, a dotted version, a model name or a
 * full sentence; ScalingSetup rows repeat the name.
 */
#pragma once
// Processing settings of a session, sent as query values when configuring it.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "models/enum_table.hpp"

namespace kinovel {

// Names start with fps_ because an identifier cannot begin with a digit. The second strings are
// the plain numbers 60, 120 and 240.
enum class Framerate : std::uint8_t { fps_60, fps_120, fps_240 };
inline constexpr std::array<EnumRow<Framerate>, 3> kFramerates{{
    {Framerate::fps_60, "fps_60", "60"},
    {Framerate::fps_120, "fps_120", "120"},
    {Framerate::fps_240, "fps_240", "240"},
}};
static_assert(rows_in_declared_order(kFramerates));
template <>
struct EnumTraits<Framerate> {
  static constexpr const auto& rows = kFramerates;
};

enum class OpenSimModel : std::uint8_t { lai_uhlrich_2022_shoulder, lai_uhlrich_2022 };
inline constexpr std::array<EnumRow<OpenSimModel>, 2> kOpenSimModels{{
    {OpenSimModel::lai_uhlrich_2022_shoulder, "lai_uhlrich_2022_shoulder", "LaiUhlrich2022_shoulder"},
    {OpenSimModel::lai_uhlrich_2022, "lai_uhlrich_2022", "LaiUhlrich2022"},
}};
static_assert(rows_in_declared_order(kOpenSimModels));
template <>
struct EnumTraits<OpenSimModel> {
  static constexpr const auto& rows = kOpenSimModels;
};

enum class ScalingSetup : std::uint8_t { upright_standing_pose, any_pose };
inline constexpr std::array<EnumRow<ScalingSetup>, 2> kScalingSetups{{
    {ScalingSetup::upright_standing_pose, "upright_standing_pose", "upright_standing_pose"},
    {ScalingSetup::any_pose, "any_pose", "any_pose"},
}};
static_assert(rows_in_declared_order(kScalingSetups));
template <>
struct EnumTraits<ScalingSetup> {
  static constexpr const auto& rows = kScalingSetups;
};

// v0_2 stands for the dotted v0.2 in the second string, since a dot cannot appear in an
// identifier.
enum class CoreEngine : std::uint8_t { v0_2, v0_3, v1_0 };
inline constexpr std::array<EnumRow<CoreEngine>, 3> kCoreEngines{{
    {CoreEngine::v0_2, "v0_2", "v0.2"},
    {CoreEngine::v0_3, "v0_3", "v0.3"},
    {CoreEngine::v1_0, "v1_0", "v1.0"},
}};
static_assert(rows_in_declared_order(kCoreEngines));
template <>
struct EnumTraits<CoreEngine> {
  static constexpr const auto& rows = kCoreEngines;
};

// The second strings are whole sentences, for example Share no data for share_no_data.
enum class DataSharing : std::uint8_t {
  share_processed_data_and_identified_videos,
  share_processed_data_and_deidentified_videos,
  share_processed_data,
  share_no_data,
};
inline constexpr std::array<EnumRow<DataSharing>, 4> kDataSharings{{
    {DataSharing::share_processed_data_and_identified_videos,
     "share_processed_data_and_identified_videos", "Share processed data and identified videos"},
    {DataSharing::share_processed_data_and_deidentified_videos,
     "share_processed_data_and_deidentified_videos",
     "Share processed data and de-identified videos"},
    {DataSharing::share_processed_data, "share_processed_data", "Share processed data"},
    {DataSharing::share_no_data, "share_no_data", "Share no data"},
}};
static_assert(rows_in_declared_order(kDataSharings));
template <>
struct EnumTraits<DataSharing> {
  static constexpr const auto& rows = kDataSharings;
};

// Filter frequency: the server's choice, or a fixed value in hertz.
struct FilterFrequencyDefault {};
// A zero value still counts as a fixed frequency and is distinct from FilterFrequencyDefault.
struct FilterFrequencyHz {
  std::uint32_t value = 0;
};
using FilterFrequency = std::variant<FilterFrequencyDefault, FilterFrequencyHz>;

// "default", or the frequency in decimal.
inline std::string filter_frequency_wire(const FilterFrequency& frequency) {
  // Gives the decimal text of the hertz value: FilterFrequencyHz{6} gives "6" and {0} gives "0".
  // The only other alternative, FilterFrequencyDefault, gives "default".
  if (const auto* hz = std::get_if<FilterFrequencyHz>(&frequency)) return std::to_string(hz->value);
  return "default";
}

}  // namespace kinovel
