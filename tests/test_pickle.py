"""Pickling records, statuses and argument objects, within and across processes."""
import concurrent.futures
import multiprocessing
import pathlib
import pickle
import re
import types

import pytest

import kinovel
from kinovel import _kinovel

import payloads as p


def rebuild(class_name, /, **fields):
    """An object of any value class with these field values (in table order)."""
    if class_name in CONSTRUCTIBLE:
        return getattr(kinovel, class_name)(*fields.values())
    return _kinovel._reconstruct(class_name, tuple(fields.values()))


CONSTRUCTIBLE = {"SubjectParameters", "CheckerboardDetails", "FilterFrequencyDefault",
                 "FilterFrequencyHz", "TaggedMotionDataType", "ExternalResultFile"}


VALUE_CLASSES = tuple(
    cls for cls in (getattr(_kinovel, name) for name in _kinovel.__all__)
    if isinstance(cls, type) and not issubclass(cls, Exception) and cls is not kinovel.KinovelService)


def snapshot(obj):
    """Plain data read through the public properties, nested objects included."""
    if isinstance(obj, list):
        return [snapshot(item) for item in obj]
    if isinstance(obj, dict):
        return {key: snapshot(value) for key, value in obj.items()}
    if not isinstance(obj, VALUE_CLASSES):
        return obj
    base = next(cls for cls in type(obj).__mro__ if cls in VALUE_CLASSES)
    if base is kinovel.ExternalResultFile:  # exposes no properties
        return (base.__name__, obj.__reduce__()[1][1])
    return (base.__name__, {name: snapshot(getattr(obj, name)) for name, value in vars(base).items()
                            if isinstance(value, types.GetSetDescriptorType)})


ANALYSIS = dict(id="task-1")
GROUP = dict(name="Jump", description=None, metrics=[
    rebuild("Metric", name="Height", description="cm", value=rebuild("MetricValueScalar", value=31.5)),
    rebuild("Metric", name="Force", description=None,
            value=rebuild("MetricValueBilateral", left=1.0, right=None))])
ACTIVITY = dict(id="t1", session="s1", name=None, status="done",
                videos=[rebuild("Video", id="v1", activity="t1", video="https://v/1", video_thumb=None)],
                results=[rebuild("ActivityResult", id=4, activity="t1", tag="ik_results", media=None)],
                tags=["left", "right"], activity_type="counter_movement_jump")

# One entry per value class: its field values in table order.
CLASSES = [
    ("Session", dict(id="s1", name="Visit", session_name="ses-1", public=True, user=7, subject=None,
                     activities_count=5, qrcode="https://qr",
                     activities=[rebuild("Activity", **ACTIVITY)])),
    ("Activity", ACTIVITY),
    ("ActivityResult", dict(id=4, activity="t1", tag=None, media="https://m")),
    ("Video", dict(id="v1", activity="t1", video=None, video_thumb="https://thumb")),
    ("Subject", dict(id=3, name="Ann", weight=61.5, height=None, birth_year=1990, age=None,
                     gender="non_binary", sex_at_birth="intersex", characteristics="none")),
    ("ActivityTag", dict(value="cmj", label="Counter-movement jump")),
    ("MotionData", dict(type="markers_trc", data=b"\x00\xffTRC")),
    ("AnalysisData", dict(type="report", data=b"%PDF")),
    ("Analysis", ANALYSIS),
    ("Archive", dict(id="arch-9")),
    ("MetricValueScalar", dict(value=None)),
    ("MetricValueBilateral", dict(left=-1.5, right=2.0)),
    ("Metric", dict(name="Height", description=None, value=rebuild("MetricValueScalar", value=3.0))),
    ("MetricsGroup", GROUP),
    ("ActivityMetrics", dict(activity_id="a-1", activity_type_id=8,
                             groups=[rebuild("MetricsGroup", **GROUP)])),
    ("ActivityStatusUploading", dict(uploaded=1, total=4)),
    ("ActivityStatusProcessing", {}),
    ("ActivityStatusReady", {}),
    ("ActivityStatusAnalyzing", dict(task=rebuild("Analysis", **ANALYSIS))),
    ("ActivityStatusFailed", {}),
    ("CalibrationStatusUploading", dict(uploaded=0, total=2)),
    ("CalibrationStatusProcessing", dict(percent=None)),
    ("CalibrationStatusRecording", {}),
    ("CalibrationStatusDone", {}),
    ("AnalysisStatusProcessing", {}),
    ("AnalysisStatusCompleted", {}),
    ("AnalysisStatusFailed", {}),
    ("ArchiveStatusProcessing", {}),
    ("ArchiveStatusReady", {}),
    ("ArchiveStatusFailed", {}),
    ("ImportStatusCreatingSession", {}),
    ("ImportStatusCreatedSession", dict(session_id="s-new")),
    ("ImportStatusUploadingVideo", dict(trial="jump", uploaded=2**64 - 1, total=2**64 - 1)),
    ("ImportStatusProcessing", {}),
    ("SubjectParameters", dict(name="Ann", weight=60.0, height=170.5, birth_year=None,
                               sex_at_birth="not_a_value_yet", gender="woman", characteristics="")),
    ("CheckerboardDetails", dict(rows=4, columns=5, square_size=35, placement="parallel")),
    ("FilterFrequencyDefault", {}),
    ("FilterFrequencyHz", dict(value=2**32 - 1)),
    ("TaggedMotionDataType", dict(tag="")),
    ("ExternalResultFile", dict(tag="acme", extension="xyz", data=b"1,2\n")),
]


FIELDS = dict(CLASSES)


def test_the_table_covers_every_class_but_the_service():
    assert sorted(FIELDS) == sorted(cls.__name__ for cls in VALUE_CLASSES)


@pytest.mark.parametrize("name, fields", CLASSES, ids=[name for name, _ in CLASSES])
def test_round_trip_keeps_class_and_field_values(name, fields):
    original = rebuild(name, **fields)
    expected = snapshot(original)
    if name != "ExternalResultFile":
        assert expected == (name, snapshot(fields))
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        data = pickle.dumps(original, protocol)
        copy = pickle.loads(data)
        assert type(copy) is type(original)
        assert copy is not original and copy != original  # equality stays by identity
        assert snapshot(copy) == expected
        assert pickle.dumps(copy, protocol) == data


def test_pickles_name_the_private_reconstructor_not_the_classes():
    data = pickle.dumps(rebuild("Analysis", **ANALYSIS), 0)
    assert b"kinovel._kinovel\n_reconstruct" in data
    assert "_reconstruct" not in kinovel.__all__ and "_reconstruct" not in _kinovel.__all__


def test_nested_objects_come_back_as_objects_of_their_classes():
    session = pickle.loads(pickle.dumps(rebuild("Session", **FIELDS["Session"])))
    activity, = session.activities
    assert session.activities[0] is activity  # stored once, like a received session
    assert type(activity.videos[0]) is kinovel.Video
    assert type(activity.results[0]) is kinovel.ActivityResult
    status = pickle.loads(pickle.dumps(rebuild("ActivityStatusAnalyzing", task=rebuild("Analysis", id="x"))))
    assert type(status.task) is kinovel.Analysis and status.task.id == "x"


@pytest.fixture
def service(fake):
    return kinovel.KinovelService("kv_test")


def test_received_records_round_trip(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session(trials=[
        p.trial(results=[p.result(1, "ik_results", "https://m/1")]), p.trial(id="t2", activity_type=None)])])
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [p.subject()]})
    for record in service.session_list() + service.subject_list():
        assert snapshot(pickle.loads(pickle.dumps(record))) == snapshot(record)


def test_unpickled_metrics_serialise_like_the_received_ones(fake, service):
    fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/metrics/", body_json=p.metrics())
    metrics = service.activity_metrics(p.TRIAL_ID)
    copy = pickle.loads(pickle.dumps(metrics))
    assert copy.to_json() == metrics.to_json()


def test_unpickled_arguments_send_what_the_originals_send(fake, service):
    fake.route("POST", "/api/v2/subjects/", status=201, body_json=p.subject())
    params = kinovel.SubjectParameters("Ann", 60, 170.5, 1990, "woman", "non_binary", "runner")
    service.create_subject(params)
    service.create_subject(pickle.loads(pickle.dumps(params)))
    original, copy = (request["body_text"] for request in fake.requests())
    assert copy == original


def test_copy_and_deepcopy_use_the_same_protocol():
    import copy
    metrics = rebuild("ActivityMetrics", **FIELDS["ActivityMetrics"])
    shallow, deep = copy.copy(metrics), copy.deepcopy(metrics)
    assert shallow.groups[0] is metrics.groups[0]
    assert deep.groups[0] is not metrics.groups[0]
    assert snapshot(shallow) == snapshot(deep) == snapshot(metrics)


class Board(kinovel.CheckerboardDetails):
    pass


class TaskHandle(kinovel.Analysis):
    pass


def test_subclasses_keep_their_class_and_attributes():
    board = Board(4, 5, 35, "parallel")
    board.note = "lab 2"
    copy = pickle.loads(pickle.dumps(board))
    assert (type(copy), copy.rows, copy.note) == (Board, 4, "lab 2")
    handle = _kinovel._reconstruct(TaskHandle, ("t-9",))
    copy = pickle.loads(pickle.dumps(handle))
    assert (type(copy), copy.id) == (TaskHandle, "t-9")


def test_the_service_cannot_be_pickled(service):
    with pytest.raises(TypeError):
        pickle.dumps(service)


@pytest.mark.parametrize("cls, values, error, message", [
    ("Nope", (), TypeError, "cannot rebuild an object of 'Nope'"),
    ("KinovelService", ("kv_x",), TypeError, "cannot rebuild"),
    (int, (), TypeError, "cannot rebuild an object of <class 'int'>"),
    ("Analysis", (), TypeError, "Analysis takes a tuple of 1 field values"),
    ("Analysis", ["t"], TypeError, "Analysis takes a tuple"),
    ("Analysis", (1,), TypeError, "argument 'id': "),
    ("Subject", (1, "n", None, None, None, None, "robot", "man", ""), ValueError, "Invalid value: robot"),
    ("Session", ("s", "n", "sn", True, 1, None, 0, None, [object()]), TypeError,
     "argument 'activities': 'object' object is not an instance of 'Activity'"),
    ("Activity", ("t", "s", None, "done", [], "not a list", [], None), TypeError, "argument 'results'"),
    ("Metric", ("m", None, rebuild("Analysis", id="a")), TypeError, "argument 'value'"),
    ("ActivityStatusAnalyzing", (rebuild("Archive", id="a"),), TypeError, "'Archive' object"),
    ("ImportStatusUploadingVideo", ("t", -1, 0), OverflowError, "out of range"),
    ("ExternalResultFile", ("", "csv", b""), ValueError, "tag must not be empty"),
    ("FilterFrequencyHz", (-1,), OverflowError, "out of range"),
])
def test_reconstructor_refuses_what_it_cannot_rebuild(cls, values, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _kinovel._reconstruct(cls, values)


def test_reconstructor_arity():
    with pytest.raises(TypeError):
        _kinovel._reconstruct("Analysis")


# --- across processes ----------------------------------------------------------

def child_echo(objects):
    """Runs in a worker process: returns what it received, and new objects of its own."""
    return objects, snapshot(objects), [rebuild(name, **fields) for name, fields in CLASSES]


def test_objects_cross_a_process_boundary(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session()])
    sent = service.session_list() + [rebuild("ActivityStatusUploading", uploaded=1, total=2)]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        returned, seen_by_child, made_by_child = pool.submit(child_echo, sent).result(timeout=120)
    assert seen_by_child == snapshot(sent) == snapshot(returned)
    assert snapshot(made_by_child) == [snapshot(rebuild(name, **fields)) for name, fields in CLASSES]


def child_polls_saved_tasks(path):
    """Runs in a worker process: loads the saved handles and polls them with a new service."""
    with open(path, "rb") as file:
        analysis, archive = pickle.load(file)
    service = kinovel.KinovelService("kv_test")
    return service.analysis_status(analysis), service.archive_status(archive), service.archive_data(archive)


def test_saved_task_handles_are_polled_in_another_process(fake, service, tmp_path):
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    fake.route("POST", "/api/v2/analysis-functions/1/invoke/", body_json={"task_id": "task/1"})
    fake.route("GET", "/api/v2/sessions/s/async-download/", body_json={"task_id": "arch-1"})
    session = service.get_session("s")
    handles = service.start_analysis("gait", session.activities[0], session), service.prepare_archive(session, False)
    (tmp_path / "tasks.pickle").write_bytes(pickle.dumps(handles))
    fake.reset()
    fake.route("GET", "/api/v2/analysis-result/task%2F1/", body_json={"state": "failed"})
    fake.route("GET", "/api/v2/logs/arch-1/on-ready/", body_json={"url": fake.origin + "/files/a.zip"})
    fake.route("GET", "/files/a.zip", body="zip")
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        analysis_status, archive_status, data = pool.submit(
            child_polls_saved_tasks, str(tmp_path / "tasks.pickle")).result(timeout=120)
    assert (type(analysis_status), type(archive_status), data) == (
        kinovel.AnalysisStatusFailed, kinovel.ArchiveStatusReady, b"zip")


def test_version_matches_the_project():
    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    project_version = re.search(r'(?m)^version = "([^"]+)"', pyproject.read_text()).group(1)
    assert kinovel.__version__ == project_version
