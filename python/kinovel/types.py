"""Names for the values the SDK's arguments and results take, for annotations.

The enumeration arguments of :class:`kinovel.KinovelService` are plain strings;
each alias below is the ``Literal`` of the strings one of them accepts, so a
type checker rejects ``framerate="60"`` before the call does. The status
aliases are the unions of classes a polling method can return.

The ``Literal``s are written out for type checkers, which cannot read a tuple
made at run time; they mirror the extension's own tables of accepted values
(``kinovel._accepted``, from ``_kinovel._accepted_values()``), and a test holds
each, and those of the stubs, to its table.

    from kinovel.types import Framerate

    def record_at(rate: Framerate) -> None: ...
"""

from typing import Literal, Union

from . import MotionDataType
from ._kinovel import (
    ActivityStatusAnalyzing,
    ActivityStatusFailed,
    ActivityStatusProcessing,
    ActivityStatusReady,
    ActivityStatusUploading,
    AnalysisStatusCompleted,
    AnalysisStatusFailed,
    AnalysisStatusProcessing,
    ArchiveStatusFailed,
    ArchiveStatusProcessing,
    ArchiveStatusReady,
    CalibrationStatusDone,
    CalibrationStatusProcessing,
    CalibrationStatusRecording,
    CalibrationStatusUploading,
    FilterFrequencyDefault,
    FilterFrequencyHz,
    ImportStatusCreatedSession,
    ImportStatusCreatingSession,
    ImportStatusProcessing,
    ImportStatusUploadingVideo,
    MetricValueBilateral,
    MetricValueScalar,
    TaggedMotionDataType,
)

__all__ = [
    "ActivityTypeName",
    "Framerate",
    "OpenSimModel",
    "ScalingSetup",
    "CoreEngine",
    "DataSharing",
    "Gender",
    "SexAtBirth",
    "CheckerboardPlacement",
    "VideoVersion",
    "ActivitySortOrder",
    "MotionDataTypeName",
    "AnalysisDataTypeName",
    "ResultFileFormat",
    "FilterFrequency",
    "MotionDataTypeArg",
    "MetricValue",
    "ActivityStatus",
    "AnalysisStatus",
    "ArchiveStatus",
    "CalibrationStatus",
    "ImportStatus",
]

ActivityTypeName = Literal[
    "counter_movement_jump",
    "gait",
    "treadmill_running",
    "sit_to_stand",
    "squats",
    "range_of_motion",
    "overground_running",
    "drop_jump",
    "hop",
    "treadmill_gait",
    "change_of_direction",
    "cut",
    "sprint",
    "lateral_stepdown",
    "lunge",
]
Framerate = Literal["fps_60", "fps_120", "fps_240"]
OpenSimModel = Literal["lai_uhlrich_2022_shoulder", "lai_uhlrich_2022"]
ScalingSetup = Literal["upright_standing_pose", "any_pose"]
CoreEngine = Literal["v0_2", "v0_3", "v1_0"]
DataSharing = Literal[
    "share_processed_data_and_identified_videos",
    "share_processed_data_and_deidentified_videos",
    "share_processed_data",
    "share_no_data",
]
Gender = Literal["woman", "man", "transgender", "non_binary", "no_response"]
SexAtBirth = Literal["woman", "man", "intersex", "not_listed", "no_response"]
CheckerboardPlacement = Literal["perpendicular", "parallel"]
VideoVersion = Literal["raw", "synced"]
ActivitySortOrder = Literal["updated_at"]
MotionDataTypeName = Literal[
    "animation", "kinematics_mot", "kinematics_csv", "markers_trc", "markers_csv", "model"
]
AnalysisDataTypeName = Literal["metrics", "data", "report"]
ResultFileFormat = Literal["csv", "json", "binary"]

FilterFrequency = Union[FilterFrequencyDefault, FilterFrequencyHz]
# One element of motion_data_for_activity's data_types: a kind by name, a
# member of kinovel.MotionDataType, or a tagged type.
MotionDataTypeArg = Union[MotionDataTypeName, MotionDataType, TaggedMotionDataType]
MetricValue = Union[MetricValueScalar, MetricValueBilateral]

ActivityStatus = Union[
    ActivityStatusUploading,
    ActivityStatusProcessing,
    ActivityStatusReady,
    ActivityStatusAnalyzing,
    ActivityStatusFailed,
]
AnalysisStatus = Union[AnalysisStatusProcessing, AnalysisStatusCompleted, AnalysisStatusFailed]
ArchiveStatus = Union[ArchiveStatusProcessing, ArchiveStatusReady, ArchiveStatusFailed]
CalibrationStatus = Union[
    CalibrationStatusRecording,
    CalibrationStatusUploading,
    CalibrationStatusProcessing,
    CalibrationStatusDone,
]
ImportStatus = Union[
    ImportStatusCreatingSession,
    ImportStatusCreatedSession,
    ImportStatusUploadingVideo,
    ImportStatusProcessing,
]
