"""Record objects built from the service's answers: nested objects, lists, metrics JSON."""
import json

import pytest

import kinovel

def trial(trial_id, session_id, type_id=8):
    return {
        "id": trial_id, "session": session_id, "name": None, "status": "done",
        "videos": [{"id": "v1", "trial": trial_id, "device_id": "cam", "video": "https://v/1",
                    "video_thumb": None}],
        "results": [{"id": 4, "trial": trial_id, "tag": "ik_results", "media": None}],
        "activity_type": {"id": type_id}, "tags": ["left", "right"],
    }


SESSION = {"id": "s1", "user": 7, "public": True, "name": "Visit", "sessionName": "internal",
           "qrcode": None, "subject": None, "trials_count": 2,
           "trials": [trial("t1", "s1"), trial("t2", "s1", type_id=16)]}
EMPTY_SESSION = dict(SESSION, id="s2", trials=[], trials_count=5, qrcode="https://qr")


@pytest.fixture
def service(fake):
    return kinovel.KinovelService("kv_test")


@pytest.fixture
def sessions(fake, service):
    fake.route("GET", "/api/v2/sessions/valid/", body_json=[SESSION, EMPTY_SESSION])
    return service.session_list()


def test_list_properties_are_new_lists_of_the_same_objects(sessions):
    session = sessions[0]
    first, second = session.activities, session.activities
    assert first is not second and first == second
    assert first[0] is second[0]
    first.clear()
    assert len(session.activities) == 2
    activity = second[0]
    assert activity.videos is not activity.videos and activity.videos[0] is activity.videos[0]
    assert activity.tags == ["left", "right"] and activity.tags is not activity.tags


def test_empty_list_property(sessions):
    assert (sessions[1].activities, sessions[1].activities_count) == ([], 5)


def test_activity_and_nested_records(sessions):
    known, unknown = sessions[0].activities
    assert (known.id, known.session, known.name, known.status, known.activity_type) == (
        "t1", "s1", None, "done", "counter_movement_jump")
    assert unknown.activity_type is None and unknown.id == "t2"
    video, = known.videos
    assert (type(video), video.id, video.activity, video.video, video.video_thumb) == (
        kinovel.Video, "v1", "t1", "https://v/1", None)
    result, = known.results
    assert (type(result), result.id, result.activity, result.tag, result.media) == (
        kinovel.ActivityResult, 4, "t1", "ik_results", None)


def test_record_properties_are_read_only(sessions):
    with pytest.raises(AttributeError):
        sessions[0].name = "other"
    with pytest.raises(AttributeError):
        del sessions[0].activities


METRICS = {
    "activity_id": "a-1", "activity_type_id": 8,
    "groups": [{"name": "Jump", "metrics": [
        {"name": "Height", "value": None, "bilateral": False},
        {"name": "Force", "description": "peak \"N\"", "bilateral": True, "value_left": 1.0,
         "value_right": 2.5},
    ]}],
}


@pytest.fixture
def metrics(fake, service):
    fake.route("GET", "/api/v2/activities/a-1/metrics/", body_json=METRICS)
    return service.activity_metrics("a-1")


def test_metrics_objects(metrics):
    group, = metrics.groups
    scalar, bilateral = group.metrics
    assert (metrics.activity_id, metrics.activity_type_id) == ("a-1", 8)
    assert (group.name, group.description) == ("Jump", None)
    assert type(scalar.value) is kinovel.MetricValueScalar and scalar.value.value is None
    assert scalar.value is scalar.value
    assert type(bilateral.value) is kinovel.MetricValueBilateral
    assert (bilateral.value.left, bilateral.value.right) == (1.0, 2.5)
    assert not hasattr(bilateral.value, "value")


def test_to_json_compact(metrics):
    assert metrics.to_json(pretty=False) == (
        '{"activity_id":"a-1","activity_type_id":8,"groups":[{"name":"Jump","description":null,'
        '"metrics":[{"name":"Height","description":null,"value":{"type":"scalar","value":null}},'
        '{"name":"Force","description":"peak \\"N\\"","value":{"type":"bilateral","left":1.0,'
        '"right":2.5}}]}]}')


def test_to_json_pretty_by_default(metrics):
    text = metrics.to_json()
    assert text == metrics.to_json(True)
    assert text.startswith('{\n  "activity_id": "a-1",\n')
    assert json.loads(text) == json.loads(metrics.to_json(False))


def test_to_json_empty_groups(fake, service):
    fake.route("GET", "/api/v2/activities/a-2/metrics/",
               body_json={"activity_id": "a-2", "activity_type_id": 1, "groups": []})
    assert service.activity_metrics("a-2").to_json().endswith('"groups": []\n}')


def test_to_json_pretty_must_be_a_bool(metrics):
    np = pytest.importorskip("numpy")
    assert metrics.to_json(np.bool_(False)) == metrics.to_json(False)
    for wrong in (1, None, "yes"):
        with pytest.raises(TypeError, match="^argument 'pretty': "):
            metrics.to_json(wrong)
    with pytest.raises(TypeError):
        metrics.to_json(True, False)
