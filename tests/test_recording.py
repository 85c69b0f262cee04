"""Starting and stopping recordings through the fake service."""
import pytest

import kinovel
import payloads as p

API = "/api/v2"
S = f"{API}/sessions/{p.SESSION_ID}/"
T = f"{API}/activities/{p.TRIAL_ID}/"


def script_recording(fake):
    fake.route("GET", S + "record/", body_json=p.trial(name="squat ü/1", status="recording", tags=["old"],
                                                       activity_type=6, videos=[]))
    fake.route("PATCH", T, body_json=p.trial(status="recording"))
    fake.route("POST", T + "modify_tags/", body_json=p.trial(status="recording"))


def sent(fake):
    return [(e["method"], e["path"], e["body_text"] or None) for e in fake.requests()]


def test_start_recording_alone_is_one_request(fake, service, session):
    script_recording(fake)
    activity = service.start_recording("squat ü/1", session)
    assert sent(fake) == [("GET", S + "record/?name=squat%20%C3%BC%2F1", None)]
    assert isinstance(activity, kinovel.Activity)
    assert (activity.id, activity.session, activity.name, activity.status, activity.tags) == (
        p.TRIAL_ID, p.SESSION_ID, "squat ü/1", "recording", ["old"])
    assert activity.activity_type == "squats"


@pytest.mark.parametrize("kwargs, query, settings, tags", [
    ({"activity_type": "counter_movement_jump", "framerate": "fps_60", "tags": ["left", "fatigue"]},
     "&activity_type=8", '{"settings_framerate":"60"}', '{"trialNewTags":["left","fatigue"]}'),
    ({"filter_frequency": kinovel.FilterFrequencyHz(12)}, "", '{"settings_filter_frequency":"12"}', None),
    ({"framerate": "fps_240", "filter_frequency": kinovel.FilterFrequencyDefault(), "tags": []}, "",
     '{"settings_filter_frequency":"default","settings_framerate":"240"}', None),
    ({"activity_type": "gait", "tags": ("a",)}, "&activity_type=1", None, '{"trialNewTags":["a"]}'),
])
def test_start_recording_sends_settings_then_tags(fake, service, session, kwargs, query, settings, tags):
    script_recording(fake)
    activity = service.start_recording("run", session, **kwargs)
    expected = [("GET", S + "record/?name=run" + query, None)]
    if settings is not None:
        expected.append(("PATCH", T, settings))
    if tags is not None:
        expected.append(("POST", T + "modify_tags/", tags))
    assert sent(fake) == expected
    # The result is the record answer's activity, before settings and tags.
    assert (activity.tags, activity.activity_type) == (["old"], "squats")


@pytest.mark.parametrize("failing, answer, error, requests", [
    ("record", {"body_json": {"id": "no-session"}}, kinovel.KinovelError, 1),
    ("settings", {"status": 404}, kinovel.NotFoundError, 2),
    ("settings", {"body_json": {"detail": "not a trial"}}, kinovel.KinovelError, 2),
    ("tags", {"status": 404}, kinovel.NotFoundError, 3),
])
def test_start_recording_stops_at_the_first_failure(fake, service, session, failing, answer, error, requests):
    script_recording(fake)
    method, path = {"record": ("GET", S + "record/"), "settings": ("PATCH", T),
                    "tags": ("POST", T + "modify_tags/")}[failing]
    fake.route(method, path, **answer)
    with pytest.raises(error) as info:
        service.start_recording("run", session, framerate="fps_120", tags=["a"])
    assert type(info.value) is error
    if error is kinovel.KinovelError:
        assert str(info.value) == "Unexpected response from server"
    assert len(fake.requests()) == requests


def test_start_recording_argument_errors_send_nothing(fake, service, session):
    for kwargs, exc, message in [
        ({"name": 1}, TypeError, "argument 'name': "),
        ({"session": p.SESSION_ID}, TypeError, "argument 'session': "),
        ({"activity_type": "jumping"}, ValueError, "Invalid value: jumping$"),
        ({"framerate": "fps_30"}, ValueError, "Invalid value: fps_30$"),
        ({"filter_frequency": 12}, ValueError,
         "filter_frequency must be FilterFrequencyDefault or FilterFrequencyHz$"),
        ({"tags": "left"}, TypeError, "argument 'tags': "),
        ({"tags": ["left", 2]}, TypeError, "argument 'tags': "),
        # Converted in signature order: the first bad argument is reported.
        ({"framerate": "fps_30", "activity_type": "jumping", "tags": "x"}, ValueError, "Invalid value: jumping$"),
        ({"filter_frequency": 12, "framerate": "fps_30"}, ValueError, "Invalid value: fps_30$"),
    ]:
        arguments = {"name": "run", "session": session, **kwargs}
        with pytest.raises(exc, match="^" + message):
            service.start_recording(**arguments)
    assert fake.requests() == []


@pytest.mark.parametrize("answer, error", [
    ({"body_json": p.trial(status="stopped")}, None),
    ({"body_json": {"detail": "stopped"}}, kinovel.KinovelError),
    ({"status": 404}, kinovel.NotFoundError),
])
def test_stop_recording(fake, service, session, answer, error):
    fake.route("GET", S + "stop/", **answer)
    if error is None:
        assert service.stop_recording(session) is None
    else:
        with pytest.raises(error):
            service.stop_recording(session)
    assert [(e["method"], e["path"]) for e in fake.requests()] == [("GET", S + "stop/")]
    with pytest.raises(TypeError, match="^argument 'session': "):
        service.stop_recording(p.SESSION_ID)
    assert len(fake.requests()) == 1
