"""The blocking call bridge: borrows, signals, and a usable object after failures."""
import os
import signal
import textwrap
import time

import pytest

import kinovel
import payloads as p
from child_process import spawn_python


def call_from_alarm(method):
    """Arms SIGALRM to call `method` 200 ms from now; returns what it raised."""
    caught = []

    def handler(signum, frame):
        try:
            method()
        except RuntimeError as e:
            caught.append(e)

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    return caught, previous


@pytest.mark.parametrize("running, conflicting, message", [
    ("get_session", "create_session", "Already borrowed"),
    ("create_session", "session_list", "Already mutably borrowed"),
])
def test_busy_object_refuses_a_conflicting_call(fake, service, running, conflicting, message):
    fake.route("GET", "/api/v2/sessions/slow/", delay_ms=800, body_json=p.session(id="slow"))
    fake.route("GET", "/api/v2/sessions/new/", delay_ms=800, body_json=[p.session(id="slow")])
    fake.route("GET", "/api/v2/sessions/slow/set_metadata/", body_json=p.session(id="slow"))
    caught, previous = call_from_alarm(getattr(service, conflicting))
    try:
        result = service.get_session("slow") if running == "get_session" else service.create_session()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert result.id == "slow"
    assert [str(e) for e in caught] == [message] and type(caught[0]) is RuntimeError
    # The borrow was released: the object is idle again.
    assert service.get_session("slow").id == "slow"


CHILD = textwrap.dedent("""
    import sys, time, kinovel
    service = kinovel.KinovelService("kv_test_key")
    print("calling", flush=True)
    try:
        service.get_session("slow")
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(service.get_session("fast").id, flush=True)
""")


def test_ctrl_c_abandons_a_waiting_call(fake):
    fake.route("GET", "/api/v2/sessions/slow/", delay_ms=60_000, body_json=p.session(id="slow"))
    fake.route("GET", "/api/v2/sessions/fast/", body_json=p.session(id="fast"))
    child = spawn_python(CHILD, env={**os.environ, "KINOVEL_BASE_URL": fake.base_url})
    try:
        assert child.stdout.readline().strip() == "calling"
        deadline = time.monotonic() + 10
        while not any(e["path"] == "/api/v2/sessions/slow/" for e in fake.requests()):
            assert time.monotonic() < deadline, "the slow request never arrived"
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "fast"]
    assert child.returncode == 0


def test_network_failure_then_normal_call(fake, service, monkeypatch):
    fake.route("GET", "/api/v2/sessions/s/", body_json=p.session(id="s"))
    # Four dropped connections: every attempt fails, then the next call works.
    fake.route("GET", "/api/v2/sessions/x/", responses=[{"drop": True}])
    with pytest.raises(kinovel.NetworkError, match="^Network error: Other network error: "):
        service.get_session("x")
    # At least four attempts; libcurl itself resends once more whenever a
    # pooled keep-alive connection turns out to be closed.
    assert sum(e["path"] == "/api/v2/sessions/x/" for e in fake.requests()) >= 4
    assert service.get_session("s").id == "s"


def test_unreachable_service(monkeypatch):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("KINOVEL_BASE_URL", f"http://127.0.0.1:{port}/api/v2")
    service = kinovel.KinovelService("kv_test_key")
    with pytest.raises(kinovel.NetworkError) as info:
        service.session_list()
    assert str(info.value) == "Network error: Cannot connect to host"


def test_methods_are_registered_in_table_order_with_signatures():
    methods = [name for name in vars(kinovel.KinovelService) if not name.startswith("_")]
    assert methods == [
        "session_list", "get_session", "create_session", "configure_session", "subject_list",
        "create_subject", "activities_for_subject", "fetch_activity", "update_activity",
        "delete_activity", "activity_tags", "activity_list", "videos_for_activity",
        "motion_data_for_activity", "analysis_data_for_activity", "add_motion_data_to_activity",
        "activity_metrics", "subject_metrics", "activity_status", "start_analysis", "analysis_status",
        "start_recording", "stop_recording", "calibrate_camera", "calibrate_subject", "import_session",
        "prepare_archive", "archive_status", "archive_data"]
    service = kinovel.KinovelService
    assert service.session_list.__text_signature__ == "($self)"
    assert service.configure_session.__text_signature__ == (
        "($self, session, framerate, opensim_model, scaling_setup, core_engine, filter_frequency, data_sharing)")
    assert service.update_activity.__text_signature__ == "($self, activity, add_tags=None, remove_tags=None, name=None)"
    assert service.subject_metrics.__text_signature__ == "($self, subject_id, start, end)"
    assert service.archive_data.__doc__ == "# Errors\n\nReturns a `KinovelError` subclass on network or API failure."
