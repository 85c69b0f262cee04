#pragma once
// Status values the polling operations report. Each status is a variant whose
// alternatives carry the Python class names (record name + variant name).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "models/task_handles.hpp"

namespace kinovel {

struct ActivityStatusUploading {
  std::int32_t uploaded = 0;  // videos uploaded so far
  std::int32_t total = 0;     // videos expected from all cameras
};
struct ActivityStatusProcessing {};
struct ActivityStatusReady {};
struct ActivityStatusAnalyzing {
  Analysis task;
};
struct ActivityStatusFailed {};
using ActivityStatus = std::variant<ActivityStatusUploading, ActivityStatusProcessing,
                                    ActivityStatusReady, ActivityStatusAnalyzing,
                                    ActivityStatusFailed>;

struct CalibrationStatusUploading {
  std::int32_t uploaded = 0;
  std::int32_t total = 0;
};
struct CalibrationStatusProcessing {
  std::optional<std::int32_t> percent;  // 0 to 100
};
struct CalibrationStatusRecording {};
struct CalibrationStatusDone {};
using CalibrationStatus = std::variant<CalibrationStatusUploading, CalibrationStatusProcessing,
                                       CalibrationStatusRecording, CalibrationStatusDone>;

struct AnalysisStatusProcessing {};
struct AnalysisStatusCompleted {};
struct AnalysisStatusFailed {};
using AnalysisStatus =
    std::variant<AnalysisStatusProcessing, AnalysisStatusCompleted, AnalysisStatusFailed>;

struct ArchiveStatusProcessing {};
struct ArchiveStatusReady {};
struct ArchiveStatusFailed {};
using ArchiveStatus =
    std::variant<ArchiveStatusProcessing, ArchiveStatusReady, ArchiveStatusFailed>;

struct ImportStatusCreatingSession {};
struct ImportStatusCreatedSession {
  std::string session_id;
};
struct ImportStatusUploadingVideo {
  std::string trial;  // name of the trial whose video is being uploaded
  std::uint64_t uploaded = 0;
  std::uint64_t total = 0;
};
struct ImportStatusProcessing {};
using ImportStatus = std::variant<ImportStatusCreatingSession, ImportStatusCreatedSession,
                                  ImportStatusUploadingVideo, ImportStatusProcessing>;

}  // namespace kinovel
