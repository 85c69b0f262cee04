"""Types of the compiled extension: the service, its records, arguments and statuses.

Every enumeration argument is typed as the ``Literal`` of the strings it
accepts (see :mod:`kinovel.types`); an unknown string raises ``ValueError``
"Invalid value: ..." at run time, before anything is sent.
"""

import os
from asyncio import Future
from collections.abc import Callable, Sequence
from typing import Literal, Protocol

from kinovel.types import (
    ActivitySortOrder,
    ActivityStatus,
    ActivityTypeName,
    AnalysisDataTypeName,
    AnalysisStatus,
    ArchiveStatus,
    CalibrationStatus,
    CheckerboardPlacement,
    CoreEngine,
    DataSharing,
    FilterFrequency,
    Framerate,
    Gender,
    ImportStatus,
    MetricValue,
    MotionDataTypeArg,
    MotionDataTypeName,
    OpenSimModel,
    ResultFileFormat,
    ScalingSetup,
    SexAtBirth,
    VideoVersion,
)
from typing_extensions import Buffer, Self, disjoint_base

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
]

# --- exceptions ---------------------------------------------------------------

class KinovelError(RuntimeError):
    """Base exception for all Kinovel SDK errors."""

    #: The HTTP status of the answer behind the error, or None when none arrived.
    status: int | None
    #: What the server said about the error (its JSON ``detail``, ``message`` or
    #: ``error``, or the start of a text answer), or libcurl's description of a
    #: transport failure; None when nothing was said. Never holds the API key or
    #: a signed URL's query.
    detail: str | None

class AuthenticationError(KinovelError):
    """Raised when the API key is missing, invalid or expired (HTTP 401/403)."""

class NotFoundError(KinovelError):
    """Raised when a requested resource does not exist (HTTP 404)."""

class NetworkError(KinovelError):
    """Raised on connection failure, timeout or DNS error."""

class UnsupportedOperationError(KinovelError):
    """Raised when the operation is not supported by this service configuration."""

# --- what import_session reads its settings from ------------------------------

class _SessionConfig(Protocol):
    # Any object with these attributes, e.g. a dataclass or SimpleNamespace.
    @property
    def framerate(self) -> Framerate: ...
    @property
    def opensim_model(self) -> OpenSimModel: ...
    @property
    def scaling_setup(self) -> ScalingSetup: ...
    @property
    def core_engine(self) -> CoreEngine: ...
    @property
    def data_sharing(self) -> DataSharing: ...
    @property
    def filter_frequency(self) -> FilterFrequency: ...

# --- the service --------------------------------------------------------------

@disjoint_base
class KinovelService:
    """The client of the Kinovel service.

    ``KinovelService(api_key)`` checks the key's form locally and sends
    nothing. Every method blocks until its operation has finished. Failures
    of the service or the network raise a :class:`KinovelError` subclass;
    bad arguments raise ``TypeError``, ``ValueError`` or ``OverflowError``
    before anything is sent.

    :raises AuthenticationError: If ``api_key`` is empty or lacks the key prefix.
    :raises KinovelError: If ``KINOVEL_BASE_URL`` is set to an unusable URL.
    """

    def __new__(cls, api_key: str) -> KinovelService: ...

    # sessions and subjects

    def session_list(self) -> list[Session]:
        """Return every session of the account, in the service's order.

        :raises KinovelError: On network or API failure.
        """

    def get_session(self, session_id: str) -> Session:
        """Return the session with id ``session_id``, with its activities.

        :raises NotFoundError: If there is no such session.
        :raises KinovelError: On other network or API failure.
        """

    def create_session(self) -> Session:
        """Create a new session with the default settings and return it.

        :raises KinovelError: On network or API failure.
        """

    def configure_session(
        self,
        session: Session,
        framerate: Framerate,
        opensim_model: OpenSimModel,
        scaling_setup: ScalingSetup,
        core_engine: CoreEngine,
        filter_frequency: FilterFrequency,
        data_sharing: DataSharing,
    ) -> None:
        """Set the processing settings of ``session``.

        :param framerate: ``"fps_60"``, ``"fps_120"`` or ``"fps_240"``.
        :param opensim_model: ``"lai_uhlrich_2022_shoulder"`` or ``"lai_uhlrich_2022"``.
        :param scaling_setup: ``"upright_standing_pose"`` or ``"any_pose"``.
        :param core_engine: ``"v0_2"``, ``"v0_3"`` or ``"v1_0"``.
        :param filter_frequency: :class:`FilterFrequencyDefault` or :class:`FilterFrequencyHz`.
        :param data_sharing: One of the four ``"share_..."`` values.
        :raises ValueError: For an unknown setting or a wrong ``filter_frequency`` type.
        :raises KinovelError: On network or API failure.
        """

    def subject_list(self) -> list[Subject]:
        """Return every subject of the account.

        :raises KinovelError: On network or API failure.
        """

    def create_subject(self, parameters: SubjectParameters) -> Subject:
        """Register a new subject and return it as the service stored it.

        :raises ValueError: If ``parameters.gender`` or ``parameters.sex_at_birth``
            is not an accepted value, or ``weight`` or ``height`` is NaN or
            infinite (nothing is sent).
        :raises KinovelError: On network or API failure.
        """

    # activities

    def activities_for_subject(
        self, subject_id: int, start_index: int, count: int, sort: ActivitySortOrder
    ) -> list[Activity]:
        """Return up to ``count`` activities of a subject, newest first, from ``start_index``.

        :param sort: ``"updated_at"`` (the only order).
        :raises OverflowError: If an integer is out of range (``start_index`` and
            ``count`` are unsigned 32-bit, ``subject_id`` signed 32-bit).
        :raises KinovelError: On network or API failure.
        """

    def fetch_activity(self, activity_id: str) -> Activity:
        """Return the activity with id ``activity_id``, read fresh from the service.

        :raises NotFoundError: If there is no such activity.
        :raises KinovelError: On other network or API failure.
        """

    def update_activity(
        self,
        activity: Activity,
        add_tags: Sequence[str] | None = None,
        remove_tags: Sequence[str] | None = None,
        name: str | None = None,
    ) -> Activity:
        """Change an activity's tags and/or name and return the updated activity.

        Tags in ``remove_tags`` are dropped, then those in ``add_tags`` that are
        not present yet are appended. With nothing to change, ``activity`` is
        returned as it is and nothing is sent.

        :raises KinovelError: On network or API failure.
        """

    def delete_activity(self, activity: Activity) -> None:
        """Delete ``activity`` on the service.

        :raises KinovelError: On network or API failure.
        """

    def activity_tags(self) -> list[ActivityTag]:
        """Return the tags that can be applied to activities.

        :raises KinovelError: On network or API failure.
        """

    def activity_list(self, session_id: str) -> list[Activity]:
        """Return the activities of the session with id ``session_id``.

        :raises NotFoundError: If there is no such session.
        :raises KinovelError: On other network or API failure.
        """

    def videos_for_activity(self, trial: Activity, version: VideoVersion) -> list[bytes]:
        """Download the activity's videos, ``"raw"`` or ``"synced"``, in parallel.

        A video whose download fails is left out of the list and reported on
        the ``kinovel`` logger at WARNING.

        :raises KinovelError: On network or API failure.
        """

    def motion_data_for_activity(
        self, trial: Activity, data_types: Sequence[MotionDataTypeArg]
    ) -> list[MotionData]:
        """Download the activity's motion data of the requested types.

        :param data_types: Names such as ``"kinematics_csv"`` or members of
            :class:`kinovel.MotionDataType`, or :class:`TaggedMotionDataType`
            objects for external results. ``*_csv`` types are converted from
            the MOT/TRC files.
        :returns: One :class:`MotionData` per type available on the activity;
            a file that fails to download or convert is left out and reported
            on the ``kinovel`` logger at WARNING.
        :raises ValueError: For an unknown type name (nothing is sent).
        :raises KinovelError: On network or API failure.
        """

    def analysis_data_for_activity(
        self, trial: Activity, data_types: Sequence[AnalysisDataTypeName]
    ) -> list[AnalysisData]:
        """Download the analysis results of the requested types.

        :param data_types: ``"metrics"``, ``"data"`` and/or ``"report"``.
        :returns: One :class:`AnalysisData` per type available on the activity;
            a file that fails to download is left out and reported on the
            ``kinovel`` logger at WARNING.
        :raises ValueError: For an unknown type name (nothing is sent).
        :raises KinovelError: On network or API failure.
        """

    def add_motion_data_to_activity(
        self, activity: Activity, files: Sequence[ExternalResultFile]
    ) -> Activity:
        """Upload external files (e.g. sensor data) to an activity.

        Posts each file as a separate result entry, all in parallel, and
        returns the refreshed activity.

        :raises KinovelError: If ``files`` is empty, a tag is reserved, empty or
            duplicated, a file exceeds the size limit, or on network or API failure.
        """

    # analysis and metrics

    def activity_metrics(self, activity_id: str) -> ActivityMetrics | None:
        """Return the dashboard metrics of an activity, or ``None`` if it has none.

        :raises KinovelError: On network or API failure.
        """

    def subject_metrics(
        self, subject_id: int, start: str | None, end: str | None
    ) -> list[ActivityMetrics]:
        """Return the metrics of a subject's activities, optionally within ``start``..``end``.

        :raises KinovelError: On network or API failure.
        """

    def activity_status(self, trial: Activity) -> ActivityStatus:
        """Return the processing state of an activity as one of the ``ActivityStatus*`` classes.

        :raises KinovelError: On network or API failure.
        """

    def start_analysis(
        self, activity_type: ActivityTypeName, trial: Activity, session: Session
    ) -> Analysis:
        """Start the analysis of ``activity_type`` for a named activity of ``session``.

        Poll the returned task with :meth:`analysis_status`.

        :raises ValueError: For an unknown ``activity_type`` (nothing is sent).
        :raises KinovelError: If the activity has no name, or on network or API failure.
        """

    def analysis_status(self, task: Analysis) -> AnalysisStatus:
        """Return the state of an analysis task as one of the ``AnalysisStatus*`` classes.

        :raises KinovelError: On network or API failure.
        """

    # calibration and recording

    def start_recording(
        self,
        name: str,
        session: Session,
        activity_type: ActivityTypeName | None = None,
        framerate: Framerate | None = None,
        filter_frequency: FilterFrequency | None = None,
        tags: Sequence[str] | None = None,
    ) -> Activity:
        """Start recording a new activity named ``name`` in ``session`` and return it.

        :raises ValueError: For an unknown ``activity_type`` or ``framerate``, or a
            wrong ``filter_frequency`` type (nothing is sent).
        :raises KinovelError: On network or API failure.
        """

    def stop_recording(self, session: Session) -> None:
        """Stop the recording in progress in ``session``.

        :raises KinovelError: On network or API failure.
        """

    def calibrate_camera(
        self,
        session: Session,
        checkerboard: CheckerboardDetails,
        status_callback: Callable[[CalibrationStatus], object] | None,
    ) -> None:
        """Calibrate the session's cameras with a checkerboard; blocks until done.

        ``status_callback`` is called on this thread with each progress
        status; whatever it raises is discarded, except ``KeyboardInterrupt``,
        which abandons the calibration and is raised by this call.
        ``None``: no reports.

        :raises ValueError: For an unknown ``checkerboard.placement`` (nothing is sent).
        :raises KinovelError: If too few cameras were calibrated ("Calibration
            error: ..."), or on network or API failure.
        """

    def calibrate_subject(
        self,
        subject: Subject,
        session: Session,
        status_callback: Callable[[CalibrationStatus], object] | None,
    ) -> None:
        """Calibrate ``subject`` in ``session`` from a neutral pose; blocks until done.

        ``status_callback`` is called on this thread with each progress
        status; whatever it raises is discarded, except ``KeyboardInterrupt``,
        which abandons the calibration and is raised by this call.
        ``None``: no reports.

        :raises KinovelError: If calibration fails, or on network or API failure.
        """

    # import

    def import_session(
        self,
        activities_json: str,
        subject: Subject,
        session_config: _SessionConfig | None = None,
        session_meta_json: str | None = None,
        status_callback: Callable[[ImportStatus], object] | None = None,
    ) -> Session:
        """Import a set of activities into Kinovel.

        Creates a new session, downloads each video from the activities JSON
        array, uploads them, triggers server processing and polls until every
        activity is ready. Returns the newly created session.

        :param session_config: Any object with the attributes ``framerate``,
            ``opensim_model``, ``scaling_setup``, ``core_engine``,
            ``data_sharing`` and ``filter_frequency`` (as for
            :meth:`configure_session`); ignored when ``session_meta_json`` is given.
        :param status_callback: Called on this thread with each progress status;
            whatever it raises is discarded, except ``KeyboardInterrupt``, which
            abandons the import and is raised by this call.
        :raises KinovelError: If a JSON text is invalid, or on network or API failure.
        """

    # archives

    def prepare_archive(self, session: Session, with_videos: bool) -> Archive:
        """Ask the service to prepare an archive of ``session``.

        Poll the task with :meth:`archive_status`, then fetch it with :meth:`archive_data`.

        :raises KinovelError: On network or API failure.
        """

    def archive_status(self, archive: Archive) -> ArchiveStatus:
        """Return the state of an archive task as one of the ``ArchiveStatus*`` classes.

        :raises KinovelError: On network or API failure.
        """

    def archive_data(self, archive: Archive) -> bytes:
        """Download a ready archive (a zip file).

        :raises KinovelError: If the archive is not ready, or on network or API failure.
        """

@disjoint_base
class _AsyncKinovelService:
    """The methods of ``KinovelService``, each returning a future of the same
    result; ``kinovel.aio.AsyncKinovelService`` is the public class."""
    def __new__(cls, api_key: str) -> Self: ...
    def _close(self) -> None: ...

    # sessions and subjects
    def session_list(self) -> Future[list[Session]]: ...
    def get_session(self, session_id: str) -> Future[Session]: ...
    def create_session(self) -> Future[Session]: ...
    def configure_session(
        self,
        session: Session,
        framerate: Framerate,
        opensim_model: OpenSimModel,
        scaling_setup: ScalingSetup,
        core_engine: CoreEngine,
        filter_frequency: FilterFrequency,
        data_sharing: DataSharing,
    ) -> Future[None]: ...
    def subject_list(self) -> Future[list[Subject]]: ...
    def create_subject(self, parameters: SubjectParameters) -> Future[Subject]: ...

    # activities
    def activities_for_subject(
        self, subject_id: int, start_index: int, count: int, sort: ActivitySortOrder
    ) -> Future[list[Activity]]: ...
    def fetch_activity(self, activity_id: str) -> Future[Activity]: ...
    def update_activity(
        self,
        activity: Activity,
        add_tags: Sequence[str] | None = None,
        remove_tags: Sequence[str] | None = None,
        name: str | None = None,
    ) -> Future[Activity]: ...
    def delete_activity(self, activity: Activity) -> Future[None]: ...
    def activity_tags(self) -> Future[list[ActivityTag]]: ...
    def activity_list(self, session_id: str) -> Future[list[Activity]]: ...
    def videos_for_activity(self, trial: Activity, version: VideoVersion) -> Future[list[bytes]]: ...
    def motion_data_for_activity(
        self, trial: Activity, data_types: Sequence[MotionDataTypeArg]
    ) -> Future[list[MotionData]]: ...
    def analysis_data_for_activity(
        self, trial: Activity, data_types: Sequence[AnalysisDataTypeName]
    ) -> Future[list[AnalysisData]]: ...
    def add_motion_data_to_activity(
        self, activity: Activity, files: Sequence[ExternalResultFile]
    ) -> Future[Activity]: ...

    # analysis and metrics
    def activity_metrics(self, activity_id: str) -> Future[ActivityMetrics | None]: ...
    def subject_metrics(
        self, subject_id: int, start: str | None, end: str | None
    ) -> Future[list[ActivityMetrics]]: ...
    def activity_status(self, trial: Activity) -> Future[ActivityStatus]: ...
    def start_analysis(
        self, activity_type: ActivityTypeName, trial: Activity, session: Session
    ) -> Future[Analysis]: ...
    def analysis_status(self, task: Analysis) -> Future[AnalysisStatus]: ...

    # calibration and recording
    def start_recording(
        self,
        name: str,
        session: Session,
        activity_type: ActivityTypeName | None = None,
        framerate: Framerate | None = None,
        filter_frequency: FilterFrequency | None = None,
        tags: Sequence[str] | None = None,
    ) -> Future[Activity]: ...
    def stop_recording(self, session: Session) -> Future[None]: ...
    def calibrate_camera(
        self,
        session: Session,
        checkerboard: CheckerboardDetails,
        status_callback: Callable[[CalibrationStatus], object] | None,
    ) -> Future[None]: ...
    def calibrate_subject(
        self,
        subject: Subject,
        session: Session,
        status_callback: Callable[[CalibrationStatus], object] | None,
    ) -> Future[None]: ...

    # import
    def import_session(
        self,
        activities_json: str,
        subject: Subject,
        session_config: _SessionConfig | None = None,
        session_meta_json: str | None = None,
        status_callback: Callable[[ImportStatus], object] | None = None,
    ) -> Future[Session]: ...

    # archives
    def prepare_archive(self, session: Session, with_videos: bool) -> Future[Archive]: ...
    def archive_status(self, archive: Archive) -> Future[ArchiveStatus]: ...
    def archive_data(self, archive: Archive) -> Future[bytes]: ...

# --- records (made by the service's methods, read-only) -----------------------

@disjoint_base
class Session:
    """A parent container for a movement capture workflow."""

    @property
    def id(self) -> str:
        """Unique identifier."""
    @property
    def name(self) -> str:
        """Display name of the session."""
    @property
    def session_name(self) -> str:
        """Internal session name. Prefer ``name`` for display purposes."""
    @property
    def public(self) -> bool:
        """Whether the session is publicly visible."""
    @property
    def user(self) -> int:
        """ID of the account that owns this session."""
    @property
    def subject(self) -> int | None:
        """ID of the subject associated with this session, or ``None`` if not set."""
    @property
    def activities_count(self) -> int:
        """Total number of activities in this session."""
    @property
    def qrcode(self) -> str | None:
        """URL of the QR code image for pairing cameras, or ``None`` if not available."""
    @property
    def activities(self) -> list[Activity]:
        """Activities associated with this session."""

@disjoint_base
class Activity:
    """A movement recording trial with associated videos and results."""

    @property
    def id(self) -> str:
        """Unique identifier."""
    @property
    def session(self) -> str:
        """ID of the parent session."""
    @property
    def name(self) -> str | None:
        """Display name, or ``None`` if not set."""
    @property
    def status(self) -> str:
        """Raw processing status string. Use :meth:`KinovelService.activity_status` for the typed value."""
    @property
    def videos(self) -> list[Video]:
        """Recorded video files associated with this activity."""
    @property
    def results(self) -> list[ActivityResult]:
        """Processed result files associated with this activity."""
    @property
    def tags(self) -> list[str]:
        """Tags applied to this activity."""
    @property
    def activity_type(self) -> ActivityTypeName | None:
        """Activity type string (e.g. ``"counter_movement_jump"``), or ``None`` if unset."""

@disjoint_base
class ActivityResult:
    """A processed result file associated with an activity."""

    @property
    def id(self) -> int:
        """Unique identifier."""
    @property
    def activity(self) -> str:
        """ID of the parent activity."""
    @property
    def tag(self) -> str | None:
        """Result tag identifying the content type (e.g. ``"ik_results"``, ``"marker_data"``)."""
    @property
    def media(self) -> str | None:
        """URL of the result file, or ``None`` if not yet available."""

@disjoint_base
class Video:
    """A recorded video file from an activity."""

    @property
    def id(self) -> str:
        """Unique identifier."""
    @property
    def activity(self) -> str:
        """ID of the parent activity."""
    @property
    def video(self) -> str | None:
        """URL of the full video, or ``None`` if not yet available."""
    @property
    def video_thumb(self) -> str | None:
        """URL of the video thumbnail, or ``None`` if not yet available."""

@disjoint_base
class Subject:
    """An individual being monitored or assessed."""

    @property
    def id(self) -> int:
        """Unique identifier."""
    @property
    def name(self) -> str:
        """Display name."""
    @property
    def weight(self) -> float | None:
        """Weight in kilograms, or ``None`` if not set."""
    @property
    def height(self) -> float | None:
        """Height in centimetres, or ``None`` if not set."""
    @property
    def birth_year(self) -> int | None:
        """Year of birth, or ``None`` if not set."""
    @property
    def age(self) -> int | None:
        """Age in years, or ``None`` if not set."""
    @property
    def gender(self) -> Gender:
        """Gender identity."""
    @property
    def sex_at_birth(self) -> SexAtBirth:
        """Sex assigned at birth."""
    @property
    def characteristics(self) -> str:
        """Freeform text describing relevant characteristics or medical conditions."""

@disjoint_base
class ActivityTag:
    """A tag that can be applied to activities for categorization."""

    @property
    def value(self) -> str:
        """Machine-readable tag identifier."""
    @property
    def label(self) -> str:
        """Human-readable display label."""

@disjoint_base
class MotionData:
    """Motion data downloaded from a processed activity.

    Use `type` to determine how to parse `data`.
    """

    @property
    def type(self) -> MotionDataTypeName | str:
        """The type of result data and its implicit file format.

        A motion data type name (``"kinematics_csv"``, ...) or the tag of a
        :class:`TaggedMotionDataType` (any string, hence the ``str``).
        """
    @property
    def data(self) -> bytes:
        """The raw file bytes. Parse according to the format implied by `type`."""

@disjoint_base
class AnalysisData:
    """Analysis result data downloaded from an activity with a completed analysis.

    Use `type` to determine how to parse `data`.
    """

    @property
    def type(self) -> AnalysisDataTypeName:
        """The type of analysis result and its implicit file format."""
    @property
    def data(self) -> bytes:
        """The raw file bytes. Parse according to the format implied by `type`."""

@disjoint_base
class Analysis:
    """An active analysis task returned by `start_analysis`.

    Pass to `analysis_status` to poll for completion.
    """

    @property
    def id(self) -> str:
        """Unique task identifier."""

@disjoint_base
class Archive:
    """An active archive preparation task."""

    @property
    def id(self) -> str:
        """Archive task identifier."""

@disjoint_base
class MetricValueScalar:
    """A scalar (unilateral) metric measurement."""

    @property
    def value(self) -> float | None:
        """The measured value, or ``None`` if not yet computed."""

@disjoint_base
class MetricValueBilateral:
    """A bilateral metric measurement with independent left and right values."""

    @property
    def left(self) -> float | None:
        """Left-side measurement, or ``None`` if not yet computed."""
    @property
    def right(self) -> float | None:
        """Right-side measurement, or ``None`` if not yet computed."""

@disjoint_base
class Metric:
    """A single computed biomechanical metric for one activity."""

    @property
    def name(self) -> str:
        """Display name."""
    @property
    def description(self) -> str | None:
        """Human-readable description, or ``None`` if not set."""
    @property
    def value(self) -> MetricValue:
        """A ``MetricValueScalar`` or ``MetricValueBilateral`` instance."""

@disjoint_base
class MetricsGroup:
    """A category group that organises related metrics on a dashboard."""

    @property
    def name(self) -> str:
        """Display name."""
    @property
    def description(self) -> str | None:
        """Human-readable description, or ``None`` if not set."""
    @property
    def metrics(self) -> list[Metric]:
        """Metrics within this group."""

@disjoint_base
class ActivityMetrics:
    """All dashboard metrics for a single activity, organised into category groups."""

    @property
    def activity_id(self) -> str:
        """UUID of the activity these metrics belong to."""
    @property
    def activity_type_id(self) -> int:
        """Database ID of the activity type."""
    @property
    def groups(self) -> list[MetricsGroup]:
        """Metric groups in display order."""
    def to_json(self, pretty: bool = True) -> str:
        """Serialise these metrics to a JSON string (snake_case keys, matching the wire format).

        Pretty-printed (indented) by default; pass ``pretty=False`` for compact output.
        """

# --- arguments (constructed by the caller) ------------------------------------

@disjoint_base
class SubjectParameters:
    """Parameters for creating a new subject.

    The only mutable class: every property can be assigned. ``sex_at_birth``
    and ``gender`` are checked when the object is used
    (:meth:`KinovelService.create_subject`), not when it is built.
    """

    def __new__(
        cls,
        name: str,
        weight: float,
        height: float,
        birth_year: int | None = None,
        sex_at_birth: SexAtBirth = "no_response",
        gender: Gender = "no_response",
        characteristics: str = "",
    ) -> SubjectParameters: ...
    @property
    def name(self) -> str:
        """Display name."""
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def weight(self) -> float:
        """Weight in kilograms."""
    @weight.setter
    def weight(self, value: float) -> None: ...
    @property
    def height(self) -> float:
        """Height in centimetres."""
    @height.setter
    def height(self, value: float) -> None: ...
    @property
    def birth_year(self) -> int | None:
        """Year of birth, or ``None`` if not provided."""
    @birth_year.setter
    def birth_year(self, value: int | None) -> None: ...
    @property
    def sex_at_birth(self) -> str:
        """Sex assigned at birth."""
    @sex_at_birth.setter
    def sex_at_birth(self, value: SexAtBirth) -> None: ...
    @property
    def gender(self) -> str:
        """Gender identity."""
    @gender.setter
    def gender(self, value: Gender) -> None: ...
    @property
    def characteristics(self) -> str:
        """Freeform text describing relevant characteristics or medical conditions."""
    @characteristics.setter
    def characteristics(self, value: str) -> None: ...

@disjoint_base
class CheckerboardDetails:
    """Configuration for a calibration checkerboard pattern.

    ``placement`` is checked when the object is used
    (:meth:`KinovelService.calibrate_camera`), not when it is built.
    """

    def __new__(
        cls, rows: int, columns: int, square_size: int, placement: CheckerboardPlacement
    ) -> CheckerboardDetails: ...
    @property
    def rows(self) -> int:
        """Number of internal corner rows."""
    @property
    def columns(self) -> int:
        """Number of internal corner columns."""
    @property
    def square_size(self) -> int:
        """Size of each square in millimetres."""
    @property
    def placement(self) -> str:
        """Checkerboard orientation: ``"perpendicular"`` or ``"parallel"``."""

@disjoint_base
class FilterFrequencyDefault:
    """Use the server-chosen filter frequency."""

    def __new__(cls) -> FilterFrequencyDefault: ...

@disjoint_base
class FilterFrequencyHz:
    """Use a specific filter frequency in Hz.

    :raises OverflowError: If ``value`` is negative or beyond 32 bits.
    """

    def __new__(cls, value: int) -> FilterFrequencyHz: ...
    @property
    def value(self) -> int:
        """Frequency in Hz."""

@disjoint_base
class TaggedMotionDataType:
    """A tagged external data type for use with :meth:`KinovelService.motion_data_for_activity`.

    Create via :meth:`MotionDataType.tagged`.
    """

    def __new__(cls, tag: str) -> TaggedMotionDataType: ...
    @property
    def tag(self) -> str:
        """The tag the external result is stored under."""

@disjoint_base
class ExternalResultFile:
    """An external file to attach to an activity via :meth:`KinovelService.add_motion_data_to_activity`.

    Create instances with the :meth:`tagged` factory method.

    :raises ValueError: If ``tag`` or ``extension`` is empty.
    """

    def __new__(
        cls, tag: str, extension: str, data: Buffer | Sequence[int]
    ) -> ExternalResultFile: ...
    @classmethod
    def tagged(
        cls, tag: str, extension: ResultFileFormat, data: Buffer | Sequence[int]
    ) -> ExternalResultFile:
        """Create a tagged external result file, validating the extension.

        :param tag: Identifies the data source (e.g. ``"acme-sensor"``).
        :param extension: One of ``"csv"``, ``"json"``, or ``"binary"``.
        :param data: Raw file bytes.
        :raises `ValueError`: If ``extension`` is not a supported format.
        """

# --- statuses (returned or passed to status callbacks; tell them apart by type) --

@disjoint_base
class ActivityStatusUploading:
    """Videos are being uploaded from cameras."""

    @property
    def uploaded(self) -> int:
        """Number of videos successfully uploaded so far."""
    @property
    def total(self) -> int:
        """Total number of videos expected from all cameras."""

@disjoint_base
class ActivityStatusProcessing:
    """Videos have been uploaded and are being processed."""

@disjoint_base
class ActivityStatusReady:
    """Processing is complete. The activity is ready for analysis."""

@disjoint_base
class ActivityStatusAnalyzing:
    """Analysis has been triggered and is in progress."""

    @property
    def task(self) -> Analysis:
        """The analysis task. Pass to `analysis_status` to track progress."""

@disjoint_base
class ActivityStatusFailed:
    """Processing failed."""

@disjoint_base
class AnalysisStatusProcessing:
    """Analysis is in progress."""

@disjoint_base
class AnalysisStatusCompleted:
    """Analysis completed successfully."""

@disjoint_base
class AnalysisStatusFailed:
    """Analysis failed."""

@disjoint_base
class ArchiveStatusProcessing:
    """Archive is being prepared."""

@disjoint_base
class ArchiveStatusReady:
    """Archive is ready for download."""

@disjoint_base
class ArchiveStatusFailed:
    """Archive preparation failed."""

@disjoint_base
class CalibrationStatusRecording:
    """All cameras are actively recording."""

@disjoint_base
class CalibrationStatusUploading:
    """Videos are being uploaded from cameras."""

    @property
    def uploaded(self) -> int:
        """Number of videos successfully uploaded so far."""
    @property
    def total(self) -> int:
        """Total number of videos expected from all cameras."""

@disjoint_base
class CalibrationStatusProcessing:
    """The server is processing the uploaded videos."""

    @property
    def percent(self) -> int | None:
        """Processing completion percentage (0–100), or ``None`` if unavailable."""

@disjoint_base
class CalibrationStatusDone:
    """Calibration completed successfully."""

@disjoint_base
class ImportStatusCreatingSession:
    """Creating a new session for the transfer."""

@disjoint_base
class ImportStatusCreatedSession:
    """Session created successfully."""

    @property
    def session_id(self) -> str:
        """ID of the newly created session."""

@disjoint_base
class ImportStatusUploadingVideo:
    """Uploading a video during a session import."""

    @property
    def trial(self) -> str:
        """Name of the trial whose video is being uploaded."""
    @property
    def uploaded(self) -> int:
        """Number of videos successfully uploaded so far."""
    @property
    def total(self) -> int:
        """Total number of videos to upload."""

@disjoint_base
class ImportStatusProcessing:
    """Videos uploaded; server is processing the trial."""

# --- private helpers -------------------------------------------------------------

def _read_motion(
    data: bytes | bytearray | memoryview, format: str | None = None
) -> tuple[
    Literal["trc", "mot", "csv"],
    Literal["markers", "kinematics"],
    tuple[str, ...],
    tuple[tuple[str, str], ...],
    int,
    int,
    bytes,
    bytes,
]:
    """Read a TRC, MOT or motion CSV text into float64 arrays (kinovel.data.read_motion).

    Returns (format, kind, names, metadata fields, frames, values per frame,
    time bytes, values bytes); the bytes hold float64 in the machine's order.
    """

def _motion_format_of_start(
    start: bytes | bytearray | memoryview, whole: bool, format: str | None = None
) -> Literal["trc", "mot", "csv"] | None:
    """The format of a motion file judged from its first bytes (`whole`: all of
    it); None while they do not decide it. ValueError for a NUL byte among them
    or a format that cannot be detected."""

def _set_progress_observer(
    observer: Callable[[int, int | None], object] | None, /
) -> Callable[[int, int | None], object] | None:
    """Set the calling thread's progress observer (None: none); return the previous one."""

def _set_left_out_observer(
    observer: Callable[[str, str, str], object] | None, /
) -> Callable[[str, str, str], object] | None:
    """Set the calling thread's observer of left-out downloads (None: none); return the previous one."""

def _accepted_values() -> dict[str, tuple[str, ...]]:
    """For each enumeration an argument takes, the tuple of the names it accepts."""

def _activity_type_ids() -> dict[int, str]:
    """The service's activity-type ids, each with its activity type's name."""

def _download_to_file(
    service: KinovelService, source: str | Archive, path: str | os.PathLike[str]
) -> tuple[int, str]:
    """Download a URL, or a ready archive, into the new file ``path`` as the bytes arrive.

    Returns the file's size and SHA-256 (hexadecimal). ``path`` must not
    exist; a failure leaves no file there.

    :raises KinovelError: On network or API failure.
    :raises OSError: If the file cannot be created or written (no file name in it).
    """

def _served_file_url(trial: Activity, type: str) -> str | None:
    """The URL of the result file the data type ``type`` is as it is, or None."""
