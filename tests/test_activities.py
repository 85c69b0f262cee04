"""Activities through the fake service."""
import json

import pytest

import kinovel
import payloads as p
from fake_service import pattern_bytes

TRIAL_PATH = f"/api/v2/activities/{p.TRIAL_ID}/"


def fetch(fake, service, **trial_fields):
    """An Activity object built from a real answer."""
    fake.route("GET", TRIAL_PATH, body_json=p.trial(**trial_fields))
    activity = service.fetch_activity(p.TRIAL_ID)
    fake.reset()
    return activity


def test_fetch_activity_rewrites_trials_and_reads_records(fake, service):
    fake.route("GET", TRIAL_PATH, body_json=p.trial(
        results=[p.result(1, "ik_results", "https://m/ik.mot"), p.result(2, None, None)],
        activity_type=99))
    activity = service.fetch_activity(p.TRIAL_ID)
    assert fake.requests()[0]["path"] == TRIAL_PATH
    assert (activity.id, activity.session, activity.name, activity.status) == (
        p.TRIAL_ID, p.SESSION_ID, "jump-1", "done")
    assert activity.activity_type is None  # unknown type id
    first, second = activity.results
    assert (first.id, first.activity, first.tag, first.media) == (1, p.TRIAL_ID, "ik_results", "https://m/ik.mot")
    assert (second.tag, second.media) == (None, None)
    assert activity.tags == ["baseline"] and activity.tags is not activity.tags


def test_fetch_activity_accepts_bare_and_missing_lists(fake, service):
    bare = {"id": "t", "session": "s", "status": "processing"}
    fake.route("GET", "/api/v2/activities/t/", body_json=bare)
    activity = service.fetch_activity("t")
    assert (activity.videos, activity.results, activity.tags, activity.name) == ([], [], [], None)
    fake.route("GET", "/api/v2/activities/t/", status=404)
    with pytest.raises(kinovel.NotFoundError):
        service.fetch_activity("t")


def test_activity_list_returns_the_sessions_activities(fake, service):
    fake.route("GET", f"/api/v2/sessions/{p.SESSION_ID}/", body_json=p.session(
        trials=[p.trial(id="a"), p.trial(id="b")]))
    assert [a.id for a in service.activity_list(p.SESSION_ID)] == ["a", "b"]


def test_activities_for_subject_query_and_validation(fake, service):
    fake.route("GET", "/api/v2/activities/", body_json={"count": 1, "results": [p.trial()]})
    (activity,) = service.activities_for_subject(7, 5, 10, "updated_at")
    assert activity.id == p.TRIAL_ID
    assert fake.requests()[0]["path"] == "/api/v2/activities/?subject_id=7&offset=5&limit=10&created_at=desc"
    fake.reset()
    for args, exc, message in [
        ((7, 0, 10, "created_at"), ValueError, "Invalid value: created_at"),
        ((7, -1, 10, "updated_at"), OverflowError, "out of range integral type conversion attempted"),
        ((2**31, 0, 10, "updated_at"), OverflowError, "out of range integral type conversion attempted"),
        ((7, 0, 2**32, "updated_at"), OverflowError, "out of range integral type conversion attempted"),
        (("7", 0, 10, "updated_at"), TypeError, "argument 'subject_id': "),
    ]:
        with pytest.raises(exc, match="^" + message):
            service.activities_for_subject(*args)
    with pytest.raises(OverflowError):
        service.activities_for_subject(2**70, 0, 1, "updated_at")
    assert fake.requests() == []


def test_update_activity_without_changes_sends_nothing(fake, service):
    activity = fetch(fake, service)
    for kwargs in [{}, {"add_tags": []}, {"add_tags": [], "remove_tags": []}]:
        copy = service.update_activity(activity, **kwargs)
        assert copy is not activity and copy.id == activity.id and copy.tags == activity.tags
    assert fake.requests() == []


def test_update_activity_tags_only(fake, service):
    activity = fetch(fake, service, tags=["a", "b", "c"])
    fake.route("POST", TRIAL_PATH + "modify_tags/", body_json={"data": p.trial(tags=["a", "c", "d"])})
    updated = service.update_activity(activity, add_tags=("c", "d", "d"), remove_tags=["b"])
    (sent,) = fake.requests()
    assert sent["body_text"] == '{"trialNewTags":["a","c","d"]}'
    assert updated.tags == ["a", "c", "d"]


def test_update_activity_name_and_tags_run_together(fake, service):
    activity = fetch(fake, service)
    fake.route("POST", TRIAL_PATH + "modify_tags/", delay_ms=300, body_json=p.trial(name="old"))
    fake.route("POST", TRIAL_PATH + "rename/", body_json=p.trial(name="renamed"))
    updated = service.update_activity(activity, add_tags=["x"], name="renamed")
    assert updated.name == "renamed"  # the rename answer wins
    sent = {e["path"]: e for e in fake.requests()}
    assert sent[TRIAL_PATH + "rename/"]["json"] == {"trialNewName": "renamed"}
    # Both requests were in flight at once: the rename arrived during the tags' delay.
    arrivals = sorted(e["time"] for e in sent.values())
    assert len(arrivals) == 2 and arrivals[1] - arrivals[0] < 0.25

    fake.route("POST", TRIAL_PATH + "rename/", status=404)
    with pytest.raises(kinovel.NotFoundError):
        service.update_activity(activity, add_tags=["x"], name="renamed")


def test_update_activity_refuses_a_str_for_tags(fake, service):
    activity = fetch(fake, service)
    with pytest.raises(TypeError, match="^argument 'add_tags': "):
        service.update_activity(activity, add_tags="tag")
    with pytest.raises(TypeError, match="^argument 'activity': "):
        service.update_activity(object(), name="x")
    assert fake.requests() == []


def test_delete_activity(fake, service):
    activity = fetch(fake, service)
    fake.route("DELETE", TRIAL_PATH, status=204)
    assert service.delete_activity(activity) is None
    fake.route("DELETE", TRIAL_PATH, body="null", headers={"Content-Type": "application/json"})
    assert service.delete_activity(activity) is None
    assert [e["method"] for e in fake.requests()] == ["DELETE", "DELETE"]
    fake.route("DELETE", TRIAL_PATH, status=404)
    with pytest.raises(kinovel.NotFoundError):
        service.delete_activity(activity)


def test_activity_tags(fake, service):
    fake.route("GET", "/api/v2/activity-types/", body_json=[
        {"name": "cmj", "display_name": "Counter-movement jump", "id": 3}])
    (tag,) = service.activity_tags()
    assert (tag.value, tag.label) == ("cmj", "Counter-movement jump")


def test_videos_for_activity_downloads_in_parallel_and_skips_failures(fake, service):
    base = fake.origin
    activity = fetch(fake, service, videos=[
        p.video(0, url=f"{base}/media/v0"), p.video(1, url=f"{base}/media/v1"),
        p.video(2, url=None), p.video(3, url=f"{base}/media/v3")],
        results=[p.result(1, "video-sync", f"{base}/media/s1"), p.result(2, "video-sync", None),
                 p.result(3, "other", f"{base}/media/v0")])
    fake.route("GET", "/media/v0", body_size=100_000, delay_ms=300)
    fake.route("GET", "/media/v1", status=404)
    fake.route("GET", "/media/v3", body="third", delay_ms=300)
    fake.route("GET", "/media/s1", body="synced")
    raw = service.videos_for_activity(activity, "raw")
    assert raw == [pattern_bytes(100_000), b"third"]
    times = sorted(e["time"] for e in fake.requests() if e["path"] in ("/media/v0", "/media/v3"))
    assert times[1] - times[0] < 0.25  # the second started before the first answered
    assert all(e["headers"].get("x-api-key") == "kv_test_key" for e in fake.requests())
    assert service.videos_for_activity(activity, "synced") == [b"synced"]
    with pytest.raises(ValueError, match="^Invalid value: RAW$"):
        service.videos_for_activity(activity, "RAW")


def test_videos_for_activity_with_nothing_to_fetch(fake, service):
    activity = fetch(fake, service, videos=[], results=[])
    assert service.videos_for_activity(activity, "synced") == []
    assert fake.requests() == []


@pytest.mark.parametrize("trial_fields, routes, expected, paths", [
    (dict(status="done", activity_type=None), [], kinovel.ActivityStatusReady, 1),
    (dict(status="no_data"), [("/api/v2/analysis-functions/36/task-for-trial/" + p.TRIAL_ID + "/", {"status": 404})],
     kinovel.ActivityStatusProcessing, 2),
    (dict(status="done"), [("/api/v2/analysis-functions/36/task-for-trial/" + p.TRIAL_ID + "/", {"body_json": {"task_id": "t1"}}),
                           ("/api/v2/analysis-result/t1/", {"status": 202})], kinovel.ActivityStatusAnalyzing, 3),
    (dict(status="done"), [("/api/v2/analysis-functions/36/task-for-trial/" + p.TRIAL_ID + "/", {"body_json": {"task_id": "t1"}}),
                           ("/api/v2/analysis-result/t1/", {"body_json": {"state": "failed"}})], kinovel.ActivityStatusReady, 3),
    (dict(status="done"), [("/api/v2/analysis-functions/36/task-for-trial/" + p.TRIAL_ID + "/", {"body_json": {"task_id": "t1"}}),
                           ("/api/v2/analysis-result/t1/", {"status": 500})], kinovel.ActivityStatusReady, 6),
    (dict(status="error"), [], kinovel.ActivityStatusFailed, 1),
    (dict(status="stopped", videos=[p.video(0), p.video(1, url=None)]),
     [("/api/v2/sessions/" + p.SESSION_ID + "/status/", {"body_json": {
         "status": "recording", "framerate": 60, "n_cameras_connected": 3, "n_videos_uploaded": 1}})],
     kinovel.ActivityStatusUploading, 2),
    (dict(status="processing"), [], kinovel.ActivityStatusProcessing, 1),
    (dict(status="queued"), [], kinovel.ActivityStatusProcessing, 1),
])
def test_activity_status(fake, service, trial_fields, routes, expected, paths):
    activity = fetch(fake, service, **trial_fields)
    fake.route("GET", TRIAL_PATH, body_json=p.trial(**trial_fields))
    for path, response in routes:
        fake.route("GET", path, **response)
    status = service.activity_status(activity)
    assert type(status) is expected
    assert len(fake.requests()) == paths
    if expected is kinovel.ActivityStatusUploading:
        assert (status.uploaded, status.total) == (1, 3)
    if expected is kinovel.ActivityStatusAnalyzing:
        assert isinstance(status.task, kinovel.Analysis) and status.task.id == "t1"
        assert status.task is status.task


def test_activity_status_other_task_lookup_failures_raise(fake, service):
    activity = fetch(fake, service)
    fake.route("GET", TRIAL_PATH, body_json=p.trial())
    fake.route("GET", "/api/v2/analysis-functions/36/task-for-trial/" + p.TRIAL_ID + "/", status=403)
    with pytest.raises(kinovel.AuthenticationError):
        service.activity_status(activity)
