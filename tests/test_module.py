"""Importing the extension: exception classes, registered names and the classes' surface."""
import inspect
import types

import pytest

import kinovel
from kinovel import _kinovel

EXCEPTIONS = [
    ("KinovelError", "RuntimeError", "Base exception for all Kinovel SDK errors."),
    ("AuthenticationError", "KinovelError",
     "Raised when the API key is missing, invalid or expired (HTTP 401/403)."),
    ("NotFoundError", "KinovelError", "Raised when a requested resource does not exist (HTTP 404)."),
    ("NetworkError", "KinovelError", "Raised on connection failure, timeout or DNS error."),
    ("UnsupportedOperationError", "KinovelError",
     "Raised when the operation is not supported by this service configuration."),
]

CLASSES = [
    "KinovelService", "Session", "Activity", "ActivityResult", "Video", "Subject",
    "SubjectParameters", "ActivityTag", "MotionData", "AnalysisData", "TaggedMotionDataType",
    "ExternalResultFile", "Analysis", "ActivityStatusUploading", "ActivityStatusProcessing",
    "ActivityStatusReady", "ActivityStatusAnalyzing", "ActivityStatusFailed",
    "AnalysisStatusProcessing", "AnalysisStatusCompleted", "AnalysisStatusFailed", "Archive",
    "ArchiveStatusProcessing", "ArchiveStatusReady", "ArchiveStatusFailed", "CheckerboardDetails",
    "CalibrationStatusRecording", "CalibrationStatusUploading", "CalibrationStatusProcessing",
    "CalibrationStatusDone", "FilterFrequencyDefault", "FilterFrequencyHz",
    "ImportStatusCreatingSession", "ImportStatusCreatedSession", "ImportStatusUploadingVideo",
    "ImportStatusProcessing", "MetricValueScalar", "MetricValueBilateral", "Metric",
    "MetricsGroup", "ActivityMetrics",
]

# Read-only record classes: (class, docstring, [(property, docstring), ...] in order).
RECORDS = [
    ("Session", "A parent container for a movement capture workflow.", [
        ("id", "Unique identifier."),
        ("name", "Display name of the session."),
        ("session_name", "Internal session name. Prefer ``name`` for display purposes."),
        ("public", "Whether the session is publicly visible."),
        ("user", "ID of the account that owns this session."),
        ("subject", "ID of the subject associated with this session, or ``None`` if not set."),
        ("activities_count", "Total number of activities in this session."),
        ("qrcode", "URL of the QR code image for pairing cameras, or ``None`` if not available."),
        ("activities", "Activities associated with this session."),
    ]),
    ("Activity", "A movement recording trial with associated videos and results.", [
        ("id", "Unique identifier."),
        ("session", "ID of the parent session."),
        ("name", "Display name, or ``None`` if not set."),
        ("status", "Raw processing status string. Use :meth:`KinovelService.activity_status` "
                   "for the typed value."),
        ("videos", "Recorded video files associated with this activity."),
        ("results", "Processed result files associated with this activity."),
        ("tags", "Tags applied to this activity."),
        ("activity_type",
         'Activity type string (e.g. ``"counter_movement_jump"``), or ``None`` if unset.'),
    ]),
    ("Subject", "An individual being monitored or assessed.", [
        ("id", "Unique identifier."),
        ("name", "Display name."),
        ("weight", "Weight in kilograms, or ``None`` if not set."),
        ("height", "Height in centimetres, or ``None`` if not set."),
        ("birth_year", "Year of birth, or ``None`` if not set."),
        ("age", "Age in years, or ``None`` if not set."),
        ("gender", "Gender identity."),
        ("sex_at_birth", "Sex assigned at birth."),
        ("characteristics",
         "Freeform text describing relevant characteristics or medical conditions."),
    ]),
    ("Analysis", "An active analysis task returned by `start_analysis`.\n\n"
                 "Pass to `analysis_status` to poll for completion.",
     [("id", "Unique task identifier.")]),
    ("Archive", "An active archive preparation task.", [("id", None)]),
    ("MotionData", "Motion data downloaded from a processed activity.\n\n"
                   "Use `type` to determine how to parse `data`.", [
        ("type", "The type of result data and its implicit file format."),
        ("data", "The raw file bytes. Parse according to the format implied by `type`."),
    ]),
    ("Metric", "A single computed biomechanical metric for one activity.", [
        ("name", "Display name."),
        ("description", "Human-readable description, or ``None`` if not set."),
        ("value", "A ``MetricValueScalar`` or ``MetricValueBilateral`` instance."),
    ]),
    ("MetricValueBilateral",
     "A bilateral metric measurement with independent left and right values.", [
        ("left", "Left-side measurement, or ``None`` if not yet computed."),
        ("right", "Right-side measurement, or ``None`` if not yet computed."),
    ]),
    ("ActivityMetrics",
     "All dashboard metrics for a single activity, organised into category groups.", [
        ("activity_id", "UUID of the activity these metrics belong to."),
        ("activity_type_id", "Database ID of the activity type."),
        ("groups", "Metric groups in display order."),
    ]),
]


def properties(cls):
    return [(name, value.__doc__) for name, value in vars(cls).items()
            if isinstance(value, types.GetSetDescriptorType)]


def test_all_lists_the_exceptions_the_service_and_the_classes_in_order():
    assert _kinovel.__all__ == [name for name, _, _ in EXCEPTIONS] + CLASSES
    assert "MotionDataType" not in _kinovel.__all__
    assert _kinovel.__doc__ == ""
    assert kinovel.__all__ == _kinovel.__all__ + ["MotionDataType"]
    for name in _kinovel.__all__:
        assert getattr(kinovel, name) is getattr(_kinovel, name)


@pytest.mark.parametrize("name, base, doc", EXCEPTIONS)
def test_exception_classes(name, base, doc):
    cls = getattr(_kinovel, name)
    assert cls.__bases__ == (getattr(_kinovel, base, None) or RuntimeError,)
    assert (cls.__module__, cls.__name__, cls.__doc__) == ("kinovel", name, doc)


def test_exception_hierarchy():
    assert issubclass(kinovel.NotFoundError, kinovel.KinovelError)
    assert issubclass(kinovel.KinovelError, RuntimeError)
    assert not issubclass(kinovel.NotFoundError, kinovel.AuthenticationError)


def test_raised_exception_is_the_module_attribute_and_carries_only_the_message():
    with pytest.raises(kinovel.AuthenticationError) as raised:
        kinovel.KinovelService("xx_key")
    assert type(raised.value) is _kinovel.AuthenticationError
    assert raised.value.args == ("Invalid API key",)


def test_classes_report_module_builtins():
    for name in CLASSES:
        cls = getattr(_kinovel, name)
        assert (cls.__module__, cls.__qualname__) == ("builtins", name), name
    assert repr(kinovel.Session) == "<class 'builtins.Session'>"


@pytest.mark.parametrize("name, doc, props", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_classes_docstrings_and_properties_in_order(name, doc, props):
    cls = getattr(kinovel, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    assert properties(cls) == props


def test_activity_metrics_to_json_signature_and_doc():
    method = kinovel.ActivityMetrics.to_json
    assert method.__text_signature__ == "($self, pretty=True)"
    assert method.__doc__ == (
        "Serialise these metrics to a JSON string (snake_case keys, matching the wire format).\n\n"
        "Pretty-printed (indented) by default; pass ``pretty=False`` for compact output.")


RECORD_CLASSES = [name for name in CLASSES if "Status" not in name and name not in {
    "KinovelService", "SubjectParameters", "CheckerboardDetails", "FilterFrequencyDefault",
    "FilterFrequencyHz", "TaggedMotionDataType", "ExternalResultFile"}]


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_record_classes_cannot_be_instantiated(name):
    cls = getattr(kinovel, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_class_objects_cannot_be_modified():
    with pytest.raises(TypeError):
        kinovel.Session.extra = 1


def test_text_signatures_of_constructible_classes():
    sig = inspect.signature(kinovel.SubjectParameters)
    assert str(sig) == ("(name, weight, height, birth_year=None, sex_at_birth='no_response', "
                        "gender='no_response', characteristics='')")
    assert kinovel.KinovelService.__text_signature__ == "(api_key)"
    assert kinovel.KinovelService.__doc__ == ""
    assert kinovel.FilterFrequencyDefault.__text_signature__ == "()"
    assert kinovel.ExternalResultFile.tagged.__text_signature__ == "($cls, tag, extension, data)"
