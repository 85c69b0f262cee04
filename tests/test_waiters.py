"""kinovel.waiters over scripted status sequences from the fake service."""
import os
import signal
import textwrap
import threading
import time

import pytest

import kinovel
import payloads as p
from child_process import spawn_python
from kinovel.waiters import (
    ProcessingFailed,
    WaitStopped,
    wait_for_activities,
    wait_for_activity,
    wait_for_analysis,
)

TRIAL = f"/api/v2/activities/{p.TRIAL_ID}/"


def activity_at(fake, service, trial_id=p.TRIAL_ID):
    fake.route("GET", f"/api/v2/activities/{trial_id}/", body_json=p.trial(id=trial_id))
    activity = service.fetch_activity(trial_id)
    fake.reset()
    return activity


def states(*statuses, trial_id=p.TRIAL_ID):
    # No activity type: a processed activity is ready without asking for an analysis.
    return [{"body_json": p.trial(id=trial_id, status=s, activity_type=None)} for s in statuses]


def test_activity_becomes_ready_after_processing(fake, service):
    activity = activity_at(fake, service)
    fake.route("GET", TRIAL, states("processing", "processing", "queued", "done"))
    seen = []
    ready = wait_for_activity(service, activity, interval=0.1, on_status=seen.append)
    # Only changes are reported; the result is read afresh after the last poll.
    assert [type(s) for s in seen] == [kinovel.ActivityStatusProcessing, kinovel.ActivityStatusReady]
    assert ready.id == p.TRIAL_ID and ready.status == "done"
    assert len([e for e in fake.requests() if e["path"] == TRIAL]) == 5


def test_activity_failure_raises_with_its_id(fake, service):
    activity = activity_at(fake, service)
    fake.route("GET", TRIAL, states("processing", "error", "done"))
    with pytest.raises(ProcessingFailed) as info:
        wait_for_activity(service, activity, interval=0.1)
    assert isinstance(info.value, kinovel.KinovelError)
    assert info.value.activity_id == p.TRIAL_ID and info.value.reason
    assert p.TRIAL_ID in str(info.value) and info.value.failures == (info.value,)


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_activity_time_out(fake, service, timeout):
    activity = activity_at(fake, service)
    fake.route("GET", TRIAL, states("processing"))
    with pytest.raises(TimeoutError, match="ActivityStatusProcessing"):
        wait_for_activity(service, activity, timeout=timeout, interval=0.1)


@pytest.mark.parametrize("interval, timeout", [
    (0, None), (-1, None), (float("nan"), None), (1, -1),
    # Too long to sleep (an overflow after the first poll), or a poll as fast as the loop turns.
    (1e10, None), (float("inf"), None), (1e-9, None), (0.05, 10),
])
@pytest.mark.parametrize("wait", [wait_for_activity, lambda service, activity, **timing:
                                  wait_for_activities(service, [activity], **timing)])
def test_bad_timing_is_refused_before_any_request(fake, service, interval, timeout, wait):
    activity = activity_at(fake, service)
    with pytest.raises(ValueError, match="interval must be between 0.1 and 3600 seconds|timeout must be"):
        wait(service, activity, interval=interval, timeout=timeout)
    assert fake.requests() == []


def test_a_stop_event_ends_the_wait_between_polls(fake, service):
    activity = activity_at(fake, service)
    fake.route("GET", TRIAL, states("processing"))
    stop = threading.Event()
    polled = threading.Timer(0.3, stop.set)
    polled.start()
    try:
        with pytest.raises(WaitStopped):
            wait_for_activity(service, activity, interval=600, stop=stop)
    finally:
        polled.cancel()
    assert len([e for e in fake.requests() if e["path"] == TRIAL]) == 1
    # Set before the wait begins, it asks nothing.
    fake.reset()
    with pytest.raises(WaitStopped):
        wait_for_activities(service, [activity], stop=stop)
    assert fake.requests() == []


def test_analysis_failure(fake, service):
    fake.route("POST", "/api/v2/analysis-functions/1/invoke/", body_json={"task_id": "t1"})
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    session = service.get_session("s")
    task = service.start_analysis("gait", session.activities[0], session)
    fake.route("GET", "/api/v2/analysis-result/t1/", [{"status": 202, "body": ""},
                                                      {"body_json": {"state": "failed"}}])
    with pytest.raises(ProcessingFailed) as info:
        wait_for_analysis(service, task, interval=0.1)
    assert (info.value.task_id, info.value.activity_id) == ("t1", None)


def test_many_activities_failures_come_after_the_others_finished(fake, service):
    ids = ["a-1", "a-2", "a-3"]
    activities = [activity_at(fake, service, i) for i in ids]
    fake.route("GET", "/api/v2/activities/a-1/", states("error", trial_id="a-1"))
    fake.route("GET", "/api/v2/activities/a-2/", states("processing", "processing", "done", trial_id="a-2"))
    fake.route("GET", "/api/v2/activities/a-3/", states("processing", "error", trial_id="a-3"))
    seen = []
    with pytest.raises(ProcessingFailed) as info:
        wait_for_activities(service, activities, interval=0.1, on_status=lambda a, s: seen.append((a.id, s)))
    assert [f.activity_id for f in info.value.failures] == ["a-1", "a-3"]
    # a-2 was followed to the end although a-1 had failed at once.
    assert ("a-2", "ActivityStatusReady") in [(i, type(s).__name__) for i, s in seen]
    fetched = [e["path"] for e in fake.requests()]
    assert fetched.count("/api/v2/activities/a-1/") == 1 and fetched.count("/api/v2/activities/a-2/") == 4


def test_many_activities_come_back_in_order_and_time_out_names_the_pending(fake, service):
    activities = [activity_at(fake, service, i) for i in ("a-1", "a-2")]
    fake.route("GET", "/api/v2/activities/a-1/", states("processing", "done", trial_id="a-1"))
    fake.route("GET", "/api/v2/activities/a-2/", states("done", trial_id="a-2"))
    assert [a.id for a in wait_for_activities(service, activities, interval=0.1)] == ["a-1", "a-2"]
    fake.route("GET", "/api/v2/activities/a-1/", states("processing", trial_id="a-1"))
    with pytest.raises(TimeoutError, match="1 of 2 activities not ready .*: a-1$"):
        wait_for_activities(service, activities, interval=0.1, timeout=0.05)


def test_ctrl_c_interrupts_the_wait_between_polls(fake):
    fake.route("GET", TRIAL, states("processing"))
    code = textwrap.dedent(f"""
        import kinovel
        from kinovel.waiters import wait_for_activity
        service = kinovel.KinovelService("kv_test_key")
        activity = service.fetch_activity({p.TRIAL_ID!r})
        try:
            print("waiting", flush=True)
            wait_for_activity(service, activity, interval=600)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    child = spawn_python(code, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "waiting"
        deadline = time.monotonic() + 30
        while len([e for e in fake.requests() if e["path"] == TRIAL]) < 2:  # polled once, now asleep
            assert time.monotonic() < deadline, "the first poll never arrived"
            time.sleep(0.02)
        child.send_signal(signal.SIGINT)
        # The interval is ten minutes: only the interrupt ends the wait this soon.
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.split() == ["interrupted"] and child.returncode == 0
