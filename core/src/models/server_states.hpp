#pragma once
// States the server reports while it works; read from answers, never sent.

#include <array>
#include <cstdint>

#include "models/enum_table.hpp"

namespace kinovel {

// "status" of the calibration-image and neutral-image answers.
enum class RecordingState : std::uint8_t { recording, uploading, processing, done, error };
inline constexpr std::array<EnumRow<RecordingState>, 5> kRecordingStates{{
    {RecordingState::recording, "recording", "recording"},
    {RecordingState::uploading, "uploading", "uploading"},
    {RecordingState::processing, "processing", "processing"},
    {RecordingState::done, "done", "done"},
    {RecordingState::error, "error", "error"},
}};
static_assert(rows_in_declared_order(kRecordingStates));
template <>
struct EnumTraits<RecordingState> {
  static constexpr const auto& rows = kRecordingStates;
};

// "state" of the analysis status answer. The server spells success with two l.
enum class AnalysisTaskState : std::uint8_t { successfull, failed, processing };
inline constexpr std::array<EnumRow<AnalysisTaskState>, 3> kAnalysisTaskStates{{
    {AnalysisTaskState::successfull, "successfull", "successfull"},
    {AnalysisTaskState::failed, "failed", "failed"},
    {AnalysisTaskState::processing, "processing", "processing"},
}};
static_assert(rows_in_declared_order(kAnalysisTaskStates));
template <>
struct EnumTraits<AnalysisTaskState> {
  static constexpr const auto& rows = kAnalysisTaskStates;
};

}  // namespace kinovel
