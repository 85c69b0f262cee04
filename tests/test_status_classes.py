"""Status classes: one per variant, made only by the module."""
import types

import pytest

import kinovel

UPLOADED = "Number of videos successfully uploaded so far."
FROM_CAMERAS = "Total number of videos expected from all cameras."

STATUS_CLASSES = [
    ("ActivityStatusUploading", "Videos are being uploaded from cameras.",
     [("uploaded", UPLOADED), ("total", FROM_CAMERAS)]),
    ("ActivityStatusProcessing", "Videos have been uploaded and are being processed.", []),
    ("ActivityStatusReady", "Processing is complete. The activity is ready for analysis.", []),
    ("ActivityStatusAnalyzing", "Analysis has been triggered and is in progress.",
     [("task", "The analysis task. Pass to `analysis_status` to track progress.")]),
    ("ActivityStatusFailed", "Processing failed.", []),
    ("CalibrationStatusUploading", "Videos are being uploaded from cameras.",
     [("uploaded", UPLOADED), ("total", FROM_CAMERAS)]),
    ("CalibrationStatusProcessing", "The server is processing the uploaded videos.",
     [("percent", "Processing completion percentage (0\u2013100), or ``None`` if unavailable.")]),
    ("CalibrationStatusRecording", "All cameras are actively recording.", []),
    ("CalibrationStatusDone", "Calibration completed successfully.", []),
    ("AnalysisStatusProcessing", "Analysis is in progress.", []),
    ("AnalysisStatusCompleted", "Analysis completed successfully.", []),
    ("AnalysisStatusFailed", "Analysis failed.", []),
    ("ArchiveStatusProcessing", "Archive is being prepared.", []),
    ("ArchiveStatusReady", "Archive is ready for download.", []),
    ("ArchiveStatusFailed", "Archive preparation failed.", []),
    ("ImportStatusCreatingSession", "Creating a new session for the transfer.", []),
    ("ImportStatusCreatedSession", "Session created successfully.",
     [("session_id", "ID of the newly created session.")]),
    ("ImportStatusUploadingVideo", "Uploading a video during a session import.",
     [("trial", "Name of the trial whose video is being uploaded."), ("uploaded", UPLOADED),
      ("total", "Total number of videos to upload.")]),
    ("ImportStatusProcessing", "Videos uploaded; server is processing the trial.", []),
]


@pytest.mark.parametrize("name, doc, props", STATUS_CLASSES, ids=[c[0] for c in STATUS_CLASSES])
def test_status_class_surface(name, doc, props):
    cls = getattr(kinovel, name)
    assert cls.__doc__ == doc
    assert cls.__bases__ == (object,)  # no shared base of the module's own
    assert [(n, v.__doc__) for n, v in vars(cls).items()
            if isinstance(v, types.GetSetDescriptorType)] == props
    with pytest.raises(TypeError):
        cls()
