"""Python SDK for the Kinovel markerless motion-capture and biomechanics service."""

from . import _kinovel
from ._compat import StrEnum as _StrEnum
from ._logging import configure_from_environment as _configure_logging
from ._kinovel import *  # noqa: F401,F403

# The package's version, the same as in pyproject.toml (a test checks it).
__version__ = "0.1.0"


class MotionDataType(_StrEnum):
    """Motion data that can be downloaded from a processed activity.

    Members are plain ``str`` values and can be passed wherever a data type
    name is accepted. Use :meth:`tagged` for external results stored under a
    custom tag.
    """

    ANIMATION = "animation"
    KINEMATICS_MOT = "kinematics_mot"
    KINEMATICS_CSV = "kinematics_csv"
    MARKERS_TRC = "markers_trc"
    MARKERS_CSV = "markers_csv"
    MODEL = "model"

    @staticmethod
    def tagged(tag: str) -> "_kinovel.TaggedMotionDataType":
        """Return a :class:`TaggedMotionDataType` for the external result stored under ``tag``."""
        return _kinovel.TaggedMotionDataType(tag)


_configure_logging()

# Written out (not built from the extension's list) so that type checkers
# see it; a test keeps it equal to the extension's names plus ours.
__all__ = [
    "KinovelError",
    "AuthenticationError",
    "NotFoundError",
    "NetworkError",
    "UnsupportedOperationError",
    "KinovelService",
    "Session",
    "Activity",
    "ActivityResult",
    "Video",
    "Subject",
    "SubjectParameters",
    "ActivityTag",
    "MotionData",
    "AnalysisData",
    "TaggedMotionDataType",
    "ExternalResultFile",
    "Analysis",
    "ActivityStatusUploading",
    "ActivityStatusProcessing",
    "ActivityStatusReady",
    "ActivityStatusAnalyzing",
    "ActivityStatusFailed",
    "AnalysisStatusProcessing",
    "AnalysisStatusCompleted",
    "AnalysisStatusFailed",
    "Archive",
    "ArchiveStatusProcessing",
    "ArchiveStatusReady",
    "ArchiveStatusFailed",
    "CheckerboardDetails",
    "CalibrationStatusRecording",
    "CalibrationStatusUploading",
    "CalibrationStatusProcessing",
    "CalibrationStatusDone",
    "FilterFrequencyDefault",
    "FilterFrequencyHz",
    "ImportStatusCreatingSession",
    "ImportStatusCreatedSession",
    "ImportStatusUploadingVideo",
    "ImportStatusProcessing",
    "MetricValueScalar",
    "MetricValueBilateral",
    "Metric",
    "MetricsGroup",
    "ActivityMetrics",
    "MotionDataType",
]
