/*
 * Declares five small enums that operations take as arguments. Each has a table of rows in
 * declaration order and an EnumTraits specialization that points the shared enum helpers at that
 * table. Every row pairs an enumerator with its snake_case name and a second string. Each
 * static_assert must hold at compile time, so a new enumerator needs its row at the same position
 * and a larger array size.
 */
#pragma once
// Small value sets that operations take as arguments: checkerboard placement,
// video version, activity sort order, analysis data kind, result file format.

#include <array>
#include <cstdint>

#include "models/enum_table.hpp"

namespace kinovel {

// Only here do the second strings differ from the names, being capitalized as Perpendicular and
// Parallel.
enum class CheckerboardPlacement : std::uint8_t { perpendicular, parallel };
inline constexpr std::array<EnumRow<CheckerboardPlacement>, 2> kCheckerboardPlacements{{
    {CheckerboardPlacement::perpendicular, "perpendicular", "Perpendicular"},
    {CheckerboardPlacement::parallel, "parallel", "Parallel"},
}};
static_assert(rows_in_declared_order(kCheckerboardPlacements));
template <>
struct EnumTraits<CheckerboardPlacement> {
  static constexpr const auto& rows = kCheckerboardPlacements;
};

// In this table and every one after it, each row's second string equals its name.
enum class VideoVersion : std::uint8_t { raw, synced };
inline constexpr std::array<EnumRow<VideoVersion>, 2> kVideoVersions{{
    {VideoVersion::raw, "raw", "raw"},
    {VideoVersion::synced, "synced", "synced"},
}};
static_assert(rows_in_declared_order(kVideoVersions));
template <>
struct EnumTraits<VideoVersion> {
  static constexpr const auto& rows = kVideoVersions;
};

// There is a single enumerator, so the table has exactly one row.
enum class ActivitySortOrder : std::uint8_t { updated_at };
inline constexpr std::array<EnumRow<ActivitySortOrder>, 1> kActivitySortOrders{{
    {ActivitySortOrder::updated_at, "updated_at", "updated_at"},
}};
static_assert(rows_in_declared_order(kActivitySortOrders));
template <>
struct EnumTraits<ActivitySortOrder> {
  static constexpr const auto& rows = kActivitySortOrders;
};

enum class AnalysisDataType : std::uint8_t { metrics, data, report };
inline constexpr std::array<EnumRow<AnalysisDataType>, 3> kAnalysisDataTypes{{
    {AnalysisDataType::metrics, "metrics", "metrics"},
    {AnalysisDataType::data, "data", "data"},
    {AnalysisDataType::report, "report", "report"},
}};
static_assert(rows_in_declared_order(kAnalysisDataTypes));
template <>
struct EnumTraits<AnalysisDataType> {
  static constexpr const auto& rows = kAnalysisDataTypes;
};

enum class ResultFileFormat : std::uint8_t { csv, json, binary };
inline constexpr std::array<EnumRow<ResultFileFormat>, 3> kResultFileFormats{{
    {ResultFileFormat::csv, "csv", "csv"},
    {ResultFileFormat::json, "json", "json"},
    {ResultFileFormat::binary, "binary", "binary"},
}};
static_assert(rows_in_declared_order(kResultFileFormats));
template <>
struct EnumTraits<ResultFileFormat> {
  static constexpr const auto& rows = kResultFileFormats;
};

}  // namespace kinovel
