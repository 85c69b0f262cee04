"""repr() of records, statuses, arguments and the service."""
import pytest

import kinovel
from kinovel import _kinovel

import payloads as p


def record(name, *values):
    return _kinovel._reconstruct(name, values)


ANALYSIS = record("Analysis", "task-1")
SCALAR = record("MetricValueScalar", 31.5)
METRIC = record("Metric", "Height", "long prose", SCALAR)


def group(n_metrics):
    return record("MetricsGroup", "Jump", None, [METRIC] * n_metrics)


METRIC_REPR = "Metric(name='Height', description='long prose', value=MetricValueScalar(value=31.5))"


@pytest.mark.parametrize("obj, text", [
    (kinovel.FilterFrequencyDefault(), "FilterFrequencyDefault()"),
    (record("ActivityStatusProcessing"), "ActivityStatusProcessing()"),
    (record("AnalysisStatusCompleted"), "AnalysisStatusCompleted()"),
    (record("ActivityStatusAnalyzing", ANALYSIS), "ActivityStatusAnalyzing(task=Analysis(id='task-1'))"),
    (record("CalibrationStatusProcessing", None), "CalibrationStatusProcessing(percent=None)"),
    (record("ImportStatusUploadingVideo", "jump 'A'", 2, 5),
     "ImportStatusUploadingVideo(trial=\"jump 'A'\", uploaded=2, total=5)"),
    (record("MotionData", "markers_trc", b"x" * 1500), "MotionData(type='markers_trc', data=<1500 bytes>)"),
    (kinovel.ExternalResultFile.tagged("acme", "csv", b"1,2\n"),
     "ExternalResultFile(tag='acme', extension='csv', data=<4 bytes>)"),
    (kinovel.CheckerboardDetails(4, 5, 35, "parallel"),
     "CheckerboardDetails(rows=4, columns=5, square_size=35, placement='parallel')"),
    (record("MetricValueBilateral", 1.0, None), "MetricValueBilateral(left=1.0, right=None)"),
    # Lists of up to four items are shown whole, longer ones by their first three.
    (group(4), f"MetricsGroup(name='Jump', metrics=[{', '.join([METRIC_REPR] * 4)}])"),
    (group(10), f"MetricsGroup(name='Jump', metrics=[{', '.join([METRIC_REPR] * 3)}, ... 7 more])"),
    (record("ActivityMetrics", "a-1", 8, []), "ActivityMetrics(activity_id='a-1', activity_type_id=8, groups=[])"),
])
def test_repr_shows_the_class_and_its_fields(obj, text):
    assert repr(obj) == text


@pytest.fixture
def service(fake):
    return kinovel.KinovelService("kv_test_secret_key")


def test_records_show_their_identifying_fields_only(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[p.session(trials=[
        p.trial(results=[p.result(4, "ik_results", "https://media.example/signed?token=abc")])])])
    fake.route("GET", "/api/v2/subjects/", body_json={"subjects": [p.subject()]})
    session, = service.session_list()
    activity, = session.activities
    assert repr(session) == f"Session(id='{p.SESSION_ID}', name='Monday lab', activities_count=1)"
    assert repr(activity) == (f"Activity(id='{p.TRIAL_ID}', name='jump-1', status='done', "
                              "activity_type='counter_movement_jump')")
    assert repr(activity.videos[0]) == f"Video(id='video-0', activity='{p.TRIAL_ID}')"
    assert repr(activity.results[0]) == f"ActivityResult(id=4, activity='{p.TRIAL_ID}', tag='ik_results')"
    subject, = service.subject_list()
    assert repr(subject) == "Subject(id=7, name='Ana Lima')"  # no health details


def test_subject_parameters_repr_follows_changes_and_leaves_out_characteristics():
    params = kinovel.SubjectParameters("Ann", 60, 170, characteristics="asthma")
    params.gender = "woman"
    assert repr(params) == ("SubjectParameters(name='Ann', weight=60.0, height=170.0, birth_year=None, "
                            "sex_at_birth='no_response', gender='woman')")


class Board(kinovel.CheckerboardDetails):
    pass


def test_subclasses_show_their_own_name():
    assert repr(Board(1, 2, 3, "parallel")).startswith("Board(rows=1, ")


def test_service_shows_its_base_url_and_never_the_key(fake, monkeypatch):
    service = kinovel.KinovelService("kv_test_secret_key")
    assert repr(service) == f"KinovelService(base_url='{fake.base_url}')"
    monkeypatch.delenv("KINOVEL_BASE_URL")
    text = repr(kinovel.KinovelService("kv_test_secret_key"))
    assert text.startswith("KinovelService(base_url='https://") and text.endswith("/api/v2')")
    assert "secret" not in text and "secret" not in str(service)


def test_equality_and_hash_stay_by_identity():
    first, second = record("Analysis", "same"), record("Analysis", "same")
    assert first == first and first != second
    assert hash(first) == object.__hash__(first)
