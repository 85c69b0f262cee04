"""Analyses and metrics through the fake service."""
import json

import pytest

import kinovel
import payloads as p


@pytest.fixture
def trial_and_session(fake, service):
    fake.route("GET", f"/api/v2/sessions/{p.SESSION_ID}/", body_json=p.session(
        trials=[p.trial(name="jump-1"), p.trial(id="nameless", name=None)]))
    session = service.get_session(p.SESSION_ID)
    fake.reset()
    return session.activities[0], session.activities[1], session


@pytest.mark.parametrize("activity_type, function_id", [("gait", 1), ("lunge", 69), ("counter_movement_jump", 36)])
def test_start_analysis_uses_the_argument_type(fake, service, trial_and_session, activity_type, function_id):
    trial, _, session = trial_and_session
    fake.route("POST", f"/api/v2/analysis-functions/{function_id}/invoke/", body_json={"task_id": "task-9"})
    analysis = service.start_analysis(activity_type, trial, session)
    assert isinstance(analysis, kinovel.Analysis) and analysis.id == "task-9"
    (sent,) = fake.requests()
    assert sent["body_text"] == json.dumps({"session_id": p.SESSION_ID, "specific_trial_names": ["jump-1"]},
                                           separators=(",", ":"))


def test_start_analysis_failures(fake, service, trial_and_session):
    trial, nameless, session = trial_and_session
    with pytest.raises(ValueError, match="^Invalid value: jumping$"):
        service.start_analysis("jumping", trial, session)
    with pytest.raises(kinovel.KinovelError, match="^Internal error: Trial has no name$"):
        service.start_analysis("gait", nameless, session)
    with pytest.raises(TypeError, match="^argument 'session': "):
        service.start_analysis("gait", trial, trial)
    assert fake.requests() == []


@pytest.mark.parametrize("response, outcome", [
    ({"status": 202, "body": ""}, kinovel.AnalysisStatusProcessing),
    ({"status": 202, "body_json": {"state": "successfull"}}, kinovel.AnalysisStatusProcessing),
    ({"body_json": {"state": "processing"}}, kinovel.AnalysisStatusProcessing),
    ({"body_json": {"state": "successfull", "result": {"tag": "x"}}}, kinovel.AnalysisStatusCompleted),
    ({"body_json": {"state": "failed"}}, kinovel.AnalysisStatusFailed),
    ({"body_json": {"state": "successful"}}, "Unexpected response from server"),
    ({"status": 200, "body": ""}, "Unexpected response from server"),
    ({"status": 201, "body_json": {"state": "failed"}}, "Unexpected response from server"),
    ({"status": 204}, "HTTP error: Unexpected status code: 204"),
])
def test_analysis_status(fake, service, response, outcome):
    fake.route("POST", "/api/v2/analysis-functions/1/invoke/", body_json={"task_id": "t/1"})
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    session = service.get_session("s")
    task = service.start_analysis("gait", session.activities[0], session)
    fake.route("GET", "/api/v2/analysis-result/t%2F1/", **response)
    if isinstance(outcome, str):
        with pytest.raises(kinovel.KinovelError) as info:
            service.analysis_status(task)
        assert str(info.value) == outcome
    else:
        assert type(service.analysis_status(task)) is outcome


def test_activity_metrics_records_and_json(fake, service):
    fake.route("GET", f"/api/v2/activities/{p.TRIAL_ID}/metrics/", body_json=p.metrics())
    m = service.activity_metrics(p.TRIAL_ID)
    assert (m.activity_id, m.activity_type_id) == (p.TRIAL_ID, 8)
    jump, empty = m.groups
    assert (jump.name, jump.description, empty.metrics) == ("Jump", None, [])
    height, force = jump.metrics
    assert type(height.value) is kinovel.MetricValueScalar and height.value.value == 31.5
    assert type(force.value) is kinovel.MetricValueBilateral
    assert (force.value.left, force.value.right) == (1200.0, None)
    assert force.value is force.value and not hasattr(force.value, "value")
    compact = m.to_json(pretty=False)
    assert "\n" not in compact and " " not in compact.replace("Jump height", "").replace("Peak force", "").replace("nothing yet", "")
    assert compact.startswith('{"activity_id":"' + p.TRIAL_ID + '","activity_type_id":8,"groups":[')
    assert '"value":{"type":"scalar","value":31.5}' in compact
    assert '"value":{"type":"bilateral","left":1200.0,"right":null}' in compact
    assert json.loads(m.to_json()) == json.loads(compact)
    assert '\n      "metrics": []\n' in m.to_json()
    with pytest.raises(TypeError, match="^argument 'pretty': "):
        m.to_json(pretty=1)


def test_activity_metrics_not_found_is_none(fake, service):
    fake.route("GET", "/api/v2/activities/x/metrics/", status=404)
    assert service.activity_metrics("x") is None
    fake.route("GET", "/api/v2/activities/x/metrics/", status=500)
    with pytest.raises(kinovel.KinovelError, match=r"^HTTP error: Server error \(status 500\)$"):
        service.activity_metrics("x")


@pytest.mark.parametrize("start, end, path", [
    ("2026-01-01", None, "/api/v2/subjects/7/metrics/?start=2026-01-01"),
    (None, None, "/api/v2/subjects/7/metrics/"),
    ("2026-01-01", "2026-02-01", "/api/v2/subjects/7/metrics/?start=2026-01-01&end=2026-02-01"),
    ("a&end=x", None, "/api/v2/subjects/7/metrics/?start=a%26end%3Dx"),
])
def test_subject_metrics_query(fake, service, start, end, path):
    fake.route("GET", "/api/v2/subjects/7/metrics/", body_json=[p.metrics(), p.metrics(activity_id="b")])
    result = service.subject_metrics(7, start, end)
    assert [m.activity_id for m in result] == [p.TRIAL_ID, "b"]
    assert fake.requests()[0]["path"] == path
